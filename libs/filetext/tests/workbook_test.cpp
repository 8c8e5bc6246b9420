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
