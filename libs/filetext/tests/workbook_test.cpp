#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_count.hpp"
#include "fixtures.hpp"
#include "qvnimbrel/filetext/filetext.hpp"
#include "shared_strings.hpp"
#include "zip_builder.hpp"

namespace qvn::filetext {
namespace {

// Workbook order (not part order), chart sheets without lines, absolute targets, rich and
// phonetic runs, styles deciding date serials, every cell type, the used rectangle from its
// first non-empty row and column, cells out of order, and a row without cells.
TEST(Workbook, CellTypesStylesAndRectangle) {
  const FileText result = extract_file_text("features.xlsx", testing::fixture("features.xlsx"));
  EXPECT_EQ(result.status, TextStatus::read);
  EXPECT_EQ(result.text,
            "45000\t-0\t0\t100000000000000000000\t0.1\t\n"
            "formula text\t2024-01-02T03:04:05\t#N/A\tFalse\tinline & \t\n"
            "\t\t\t\t\t\n"
            "line\rbreak\t\t\t\t\t0.00000015\n"
            "Rich\t-3\n"
            "2.5\t");
}

TEST(Workbook, SheetThatCannotBeReadIsLeftOutAndReported) {
  const FileText result = extract_file_text("partial.xlsx", testing::fixture("partial.xlsx"));
  EXPECT_EQ(result.text, "kept");
  EXPECT_EQ(result.status, TextStatus::partial);
  EXPECT_FALSE(result.fully_read());
}

TEST(Workbook, SheetWhoseTextWouldPassTheCapIsLeftOut) {
  const FileText result = extract_file_text("wide.xlsx", testing::fixture("wide.xlsx"));
  EXPECT_EQ(result.text, "a\nb\rc");
  EXPECT_EQ(result.status, TextStatus::partial);
}

const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The parts of a workbook with one sheet whose only cell is the shared string "secret".
std::vector<testing::ZipEntry> secret_workbook_parts() {
  return {
      {"_rels/.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + kRel +
                          "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
       "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Type=\"" + kRel +
           "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
           kRel +
           "sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" +
           kRel + "styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>"
       "</worksheet>"},
      {"xl/sharedStrings.xml", "<sst><si><t>secret</t></si></sst>"},
      {"xl/styles.xml", "<styleSheet><cellXfs><xf numFmtId=\"0\"/></cellXfs></styleSheet>"},
  };
}

// `parts` with the part `name` given `padding` before its closing tag.
std::string padded(std::vector<testing::ZipEntry> parts, const std::string& name,
                   const std::string& padding) {
  for (testing::ZipEntry& part : parts) {
    if (part.name == name) part.data.insert(part.data.rfind("</"), padding);
  }
  return testing::zip_archive(parts);
}

// The workbook, relationship and styles parts are read whole; each has a cap far below the
// one for the parts that hold the text, so a tiny archive of megabytes of markup in them
// cannot take up gigabytes.
TEST(Workbook, SmallPartsOverTheirCapAreNotRead) {
  const std::string over = testing::repeated("<a/>", (8 << 20) + 4);
  const std::string under = testing::repeated("<a/>", 7 << 20);
  const struct {
    const char* part;
    const std::string& padding;
    TextStatus status;
    const char* text;
  } cases[] = {
      {"xl/workbook.xml", under, TextStatus::read, "secret"},
      {"xl/workbook.xml", over, TextStatus::unreadable, ""},
      {"xl/_rels/workbook.xml.rels", over, TextStatus::unreadable, ""},
      {"_rels/.rels", over, TextStatus::unreadable, ""},
      // Styles only mark date serials: without them every cell's text is still there.
      {"xl/styles.xml", over, TextStatus::read, "secret"},
  };
  for (const auto& c : cases) {
    const std::string bytes = padded(secret_workbook_parts(), c.part, c.padding);
    ASSERT_LT(bytes.size(), 64u << 10) << c.part;
    const FileText result = extract_file_text("big.xlsx", bytes);
    EXPECT_EQ(result.status, c.status) << c.part;
    EXPECT_EQ(result.text, c.text) << c.part;
  }
}

// `ascii` as UTF-16 (little-endian with a byte order mark, or big-endian without one), or as
// UTF-32 little-endian.
std::string wide(const std::string& ascii, int form) {
  std::string out = form == 0 ? "\xFF\xFE" : "";
  for (char c : ascii) {
    if (form == 1) out.push_back('\0');
    out.push_back(c);
    if (form != 1) out.push_back('\0');
    if (form == 2) out.append(2, '\0');
  }
  return out;
}

// Parts that hold the text, written in UTF-16 or UTF-32, would read as if they held none; the
// file then counts as not read in full, never as read with nothing in it.
TEST(Workbook, WideTextPartsAreNotRead) {
  for (int form = 0; form < 3; ++form) {
    std::vector<testing::ZipEntry> parts = secret_workbook_parts();
    parts[4].data = wide(parts[4].data, form);  // the shared strings
    FileText result = extract_file_text("w.xlsx", testing::zip_archive(parts));
    EXPECT_EQ(result.status, TextStatus::unreadable) << form;

    parts = secret_workbook_parts();
    parts[3].data = wide(parts[3].data, form);  // the sheet
    result = extract_file_text("w.xlsx", testing::zip_archive(parts));
    EXPECT_FALSE(result.fully_read()) << form;
    EXPECT_EQ(result.text, "") << form;

    result = extract_file_text(
        "w.docx", testing::zip_archive({{"word/document.xml",
                                         wide("<w:p><w:r><w:t>secret</w:t></w:r></w:p>", form)}}));
    EXPECT_EQ(result.status, TextStatus::unreadable) << form;
  }
}

// A byte that is not UTF-8 becomes a three-byte replacement character: the text's cap counts
// the text as it comes out, so cells full of such bytes cannot triple it.
TEST(Workbook, TextCapCountsReplacedBytes) {
  std::vector<testing::ZipEntry> parts = secret_workbook_parts();
  const std::string invalid(64 << 10, '\xFF');
  parts[4].data = "<sst><si><t>" + invalid + "</t></si></sst>";
  std::string cells;
  for (int row = 1; row <= 48; ++row) {
    cells += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
             "\" t=\"s\"><v>0</v></c></row>";
  }
  parts[3].data = "<worksheet><sheetData>" + cells + "</sheetData></worksheet>";
  // Some 5 KB of bytes that do not compress set the cap at about 5 MB (1024 times the file):
  // 48 copies of the string are 3 MiB as written and 9 MiB once replaced.
  std::string noise;
  for (std::uint32_t x = 1; noise.size() < 5000;) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  parts.push_back({"docProps/noise.bin", noise});
  const std::string bytes = testing::zip_archive(parts);
  const std::size_t cap = 1024 * bytes.size();
  ASSERT_LT(48u * invalid.size(), cap);
  ASSERT_GT(3u * 48u * invalid.size(), cap);

  const FileText result = extract_file_text("lossy.xlsx", bytes);
  EXPECT_LE(result.text.size(), cap);
  EXPECT_FALSE(result.fully_read());

  // Within the cap, the same cells come out replaced.
  parts[3].data =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>\xFFok</t></is></c></row></sheetData>"
      "</worksheet>";
  const FileText small = extract_file_text("lossy.xlsx", testing::zip_archive(parts));
  EXPECT_EQ(small.status, TextStatus::read);
  std::string replaced;
  for (std::size_t i = 0; i < invalid.size(); ++i) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(small.text, replaced + "\t\xEF\xBF\xBDok");
}

// Shared strings live in one buffer: millions of empty items cost a few bytes each.
TEST(Workbook, SharedStringsAreOneBuffer) {
  constexpr std::size_t kItems = 2000000;
  const std::string xml =
      "<sst>" + testing::repeated("<si/>", 5 * kItems) + "<si><t>la</t><r><t>st</t></r></si></sst>";
  SharedStrings strings;
  const testing::AllocationCount allocated;
  ASSERT_TRUE(strings.read(xml));
  ASSERT_EQ(strings.size(), kItems + 1);
  EXPECT_EQ(strings.at(0), "");
  EXPECT_EQ(strings.at(kItems), "last");
  EXPECT_LT(allocated.bytes(), 16 * kItems);

  // The same through the whole reader: the inflated part and a few bytes per item.
  const std::string bytes = padded(secret_workbook_parts(), "xl/sharedStrings.xml",
                                   "<si><t>x</t></si>" + testing::repeated("<si/>", 5 * kItems));
  const testing::AllocationCount allocated_in_all;
  EXPECT_EQ(extract_file_text("many.xlsx", bytes).text, "secret");
  EXPECT_LT(allocated_in_all.bytes(), 16 * kItems + 3 * xml.size());
}

}  // namespace
}  // namespace qvn::filetext
