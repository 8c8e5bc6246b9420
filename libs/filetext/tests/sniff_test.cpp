/*
 * Tests `sniff_upload_name`, which picks an upload file name from a file's leading bytes and falls
 * back to upload.txt. A table of signatures includes several cut one byte short, showing that only
 * the full signature matches. ZIP archives are named docx when "word/" appears within their first
 * 8192 bytes and xlsx otherwise. This is checked on built buffers and on committed fixtures.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "qvnimbrel/filetext/filetext.hpp"

namespace qvn::filetext {
namespace {

// Builds the string from an explicit length so embedded NUL bytes are kept; converting a plain
// literal would stop at the first NUL.
std::string bytes(const char* s, std::size_t n) {
  return std::string(s, n);
}

TEST(SniffUploadName, MagicBytesInOrder) {
  // In "BMPK\x03\x04" the BM prefix at offset 0 wins over the ZIP signature that follows it. RIFF
  // names webp only with WEBP at offset 8, and ftyp brands other than those listed fall back to
  // upload.txt.
  const struct {
    std::string in;
    const char* name;
  } cases[] = {
      {"", "upload.txt"},
      {"x", "upload.txt"},
      {"B", "upload.txt"},
      {"BM", "upload.bmp"},
      {"BMx", "upload.bmp"},
      {"\xFF\xD8", "upload.txt"},
      {"\xFF\xD8\xFF", "upload.jpg"},
      {"\xFF\xD8\xFF\xE0", "upload.jpg"},
      {"%PDF", "upload.pdf"},
      {"%PDF-1.7", "upload.pdf"},
      {"%PD", "upload.txt"},
      {"\x89PNG\r\n\x1A\n", "upload.png"},
      {"\x89PNG\r\n\x1A", "upload.txt"},
      {"GIF89a", "upload.gif"},
      {"GIF87a..", "upload.gif"},
      {"GIF8", "upload.txt"},
      {"BMPK\x03\x04", "upload.bmp"},
      {bytes("MM\x00\x2A", 4), "upload.tiff"},
      {bytes("II\x2A\x00", 4), "upload.tiff"},
      {bytes("RIFF\x10\0\0\0WEBPVP8 ", 16), "upload.webp"},
      {bytes("RIFF\0\0\0\0WAVEfmt ", 16), "upload.txt"},
      {"RIFF1234WEB", "upload.txt"},
      {bytes("\0\0\0\x18"
             "ftypheic",
             12),
       "upload.heic"},
      {bytes("\0\0\0\x18"
             "ftypmif1",
             12),
       "upload.heic"},
      {bytes("\0\0\0\x18"
             "ftypheix",
             12),
       "upload.heic"},
      {bytes("\0\0\0\x18"
             "ftypmp42",
             12),
       "upload.txt"},
      {"PK\x03\x04", "upload.xlsx"},
      {"PK\x03\x04....word/document.xml", "upload.docx"},
      {"PK\x05\x06", "upload.txt"},
  };
  // The input is streamed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(sniff_upload_name(c.in), c.name) << c.in;
}

TEST(SniffUploadName, ZipLooksForWordOnlyInTheFirst8192Bytes) {
  std::string zip = "PK\x03\x04";
  // At 8187 bytes, "word/" fills offsets 8187 to 8191, the last five of the first 8192; the extra
  // leading "x" pushes its final byte to offset 8192, just outside.
  zip.resize(8192 - 5, 'x');
  EXPECT_EQ(sniff_upload_name(zip + "word/"), "upload.docx");
  EXPECT_EQ(sniff_upload_name(zip + "xword/"), "upload.xlsx");
  // The committed fixtures are real archives: a Word document, a workbook and a PDF.
  EXPECT_EQ(sniff_upload_name(testing::fixture("hello.docx")), "upload.docx");
  EXPECT_EQ(sniff_upload_name(testing::fixture("rows.xlsx")), "upload.xlsx");
  EXPECT_EQ(sniff_upload_name(testing::fixture("two.pdf")), "upload.pdf");
}

}  // namespace
}  // namespace qvn::filetext
