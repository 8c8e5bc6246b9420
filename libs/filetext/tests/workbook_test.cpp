#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "qvnimbrel/filetext/filetext.hpp"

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

}  // namespace
}  // namespace qvn::filetext
