// Names for unnamed uploads, from their first bytes.
#include <algorithm>
#include <string>
#include <string_view>

#include "qvnimbrel/filetext/filetext.hpp"

namespace qvn::filetext {

// Picks a name from signature bytes at fixed offsets, tried in this order; input shorter than two
// bytes, or matching nothing, is named "upload.txt".
std::string sniff_upload_name(std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return n >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  if (n < 2) return "upload.txt";
  // Inputs of two or three bytes can match only the short signatures, and a JPEG needs all three
  // of its bytes.
  if (n < 4) {
    if (n == 3 && starts("\xFF\xD8\xFF"sv)) return "upload.jpg";
    if (starts("BM"sv)) return "upload.bmp";
    return "upload.txt";
  }
  if (starts("%PDF"sv)) return "upload.pdf";
  if (starts("\x89PNG\r\n\x1A\n"sv)) return "upload.png";
  if (starts("\xFF\xD8\xFF"sv)) return "upload.jpg";
  if (starts("GIF89a"sv) || starts("GIF87a"sv)) return "upload.gif";
  if (starts("BM"sv)) return "upload.bmp";
  if (starts("MM\x00\x2A"sv) || starts("II\x2A\x00"sv)) return "upload.tiff";
  // WebP needs "RIFF" at offset 0 and "WEBP" at offset 8, so at least twelve bytes.
  if (n >= 12 && starts("RIFF"sv) && starts("WEBP"sv, 8)) return "upload.webp";
  // "ftyp" at offset 4 is followed by a brand at offset 8, and only the listed brands count as
  // HEIC.
  if (n >= 12 && starts("ftyp"sv, 4)) {
    for (std::string_view brand : {"mif1"sv, "heic"sv, "heim"sv, "heis"sv, "heix"sv}) {
      if (starts(brand, 8)) return "upload.heic";
    }
  }
  // A ZIP archive counts as a word-processing document when "word/" occurs in its first 8192
  // bytes, and as a workbook otherwise.
  if (starts("PK\x03\x04"sv)) {
    const std::string_view head = bytes.substr(0, std::min<std::size_t>(n, 8192));
    return head.find("word/"sv) != std::string_view::npos ? "upload.docx" : "upload.xlsx";
  }
  return "upload.txt";
}

}  // namespace qvn::filetext
