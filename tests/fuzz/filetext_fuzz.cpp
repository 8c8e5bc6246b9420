// Fuzzes the readers of attached files. The first byte chooses what the rest is:
//   0 a .pdf, 1 a .docx, 2 a .xlsx, 3 a .txt (all through extract_file_text),
//   4 the body XML of a word-processing document,
//   5 workbook parts packed into a fresh archive: the sheet XML, the shared strings and the
//     styles, separated by NUL bytes (so that the XML readers see the fuzzer's bytes
//     uncompressed, not only the ZIP reader).
// Every input also goes through sniff_upload_name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/filetext/filetext.hpp"
#include "qvnimbrel/testing/zip_archive.hpp"
#include "readers.hpp"

namespace {

using qvn::filetext::FileText;
using qvn::filetext::TextStatus;

std::string workbook_from(std::string_view data) {
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t nul = data.find('\0');
    parts[i] = std::string(data.substr(0, nul));
    data = nul == std::string_view::npos ? std::string_view() : data.substr(nul + 1);
  }
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  return qvn::testing::zip_archive(
      {
          {"xl/workbook.xml",
           "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
           "</sheets></workbook>"},
          {"xl/_rels/workbook.xml.rels",
           "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel +
               "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
               rel +
               "sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" "
               "Type=\"" +
               rel + "styles\" Target=\"styles.xml\"/></Relationships>"},
          {"xl/worksheets/sheet1.xml", parts[0]},
          {"xl/sharedStrings.xml", parts[1]},
          {"xl/styles.xml", parts[2]},
      },
      qvn::testing::ZipMethod::store);
}

void check(const FileText& result) {
  // Text that was not read at all is always empty.
  if (result.status == TextStatus::unreadable || result.status == TextStatus::over_cap ||
      result.status == TextStatus::unsupported) {
    if (!result.text.empty()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  (void)qvn::filetext::sniff_upload_name(all);
  if (size == 0) return 0;
  const std::string_view bytes = all.substr(1);
  switch (data[0] % 6) {
    case 0:
      check(qvn::filetext::extract_file_text("f.pdf", bytes));
      break;
    case 1:
      check(qvn::filetext::extract_file_text("f.docx", bytes));
      break;
    case 2:
      check(qvn::filetext::extract_file_text("f.xlsx", bytes));
      break;
    case 3:
      check(qvn::filetext::extract_file_text("f.txt", bytes));
      break;
    case 4:
      (void)qvn::filetext::docx_body_text(bytes);
      break;
    case 5:
      check(qvn::filetext::extract_file_text("f.xlsm", workbook_from(bytes)));
      break;
  }
  return 0;
}
