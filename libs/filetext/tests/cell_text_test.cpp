/*
 * Checks the cell formatting helpers with table-driven cases. number_text and serial_text are
 * tested on doubles, is_date_format on a format id or code, and unescape_workbook_string on
 * _xHHHH_ escapes.
 */
#include "cell_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qvn::filetext {
namespace {

TEST(CellText, NumbersUseTheIntegerRuleBelow1e15AndShortestFixedFormOtherwise) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* number;
    const char* serial;
  } cases[] = {
      {3.0, "3", "3"},
      {-0.0, "0", "-0"},
      {-5.0, "-5", "-5"},
      {2.5, "2.5", "2.5"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {999999999999999.0, "999999999999999", "999999999999999"},
      {1e15, "1000000000000000", "1000000000000000"},
      {1.2345678901234567e19, "12345678901234567000", "12345678901234567000"},
      {1.5e-7, "0.00000015", "0.00000015"},
      {-123456.789, "-123456.789", "-123456.789"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  // The two helpers agree on every listed value except negative zero, where only serial_text keeps
  // the sign.
  for (const auto& c : cases) {
    EXPECT_EQ(number_text(c.value), c.number) << c.number;
    EXPECT_EQ(serial_text(c.value), c.serial) << c.serial;
  }
  // No exponent even at the ends of the range.
  EXPECT_EQ(number_text(1e300).size(), 301u);
  EXPECT_EQ(number_text(5e-324).find('e'), std::string::npos);
  EXPECT_EQ(number_text(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(CellText, DateFormatsByIdOrCode) {
  // Built-in ids 14, 22 and 45 are dates and 0, 2 and 49 are not, with no code given. For id 164
  // the code decides, and quoted text, backslash escapes, bracketed colours or locales, padding
  // and exponents must not count as date tokens.
  const struct {
    int id;
    const char* code;
    bool date;
  } cases[] = {
      {0, "", false},
      {14, "", true},
      {22, "", true},
      {45, "", true},
      {2, "", false},
      {49, "", false},
      {164, "yyyy-mm-dd", true},
      {164, "[h]:mm:ss", true},
      {164, "h:mm AM/PM", true},
      {164, "0.00", false},
      {164, "\"day\"0.00", false},
      {164, "[Red]0.00;[Blue]-0.00", false},
      {164, "\\d0", false},
      {164, "General", false},
      {164, "[$-409]0.00", false},
      {164, "#,##0 \"m\"", false},
      {164, "_)0_)", false},
      {164, "0.00E+00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_date_format(c.id, c.code), c.date) << c.id << " " << c.code;
  }
}

TEST(CellText, WorkbookStringEscapes) {
  EXPECT_EQ(unescape_workbook_string("a_x000D_b"), "a\rb");
  // _x005F_ decodes to '_', and the output is not rescanned, so the rest stays the literal
  // "_x000D_".
  EXPECT_EQ(unescape_workbook_string("_x005F_x000D_"), "_x000D_");
  EXPECT_EQ(unescape_workbook_string("_x00e9_"), "\xC3\xA9");
  // An escape needs exactly four hex digits, and a surrogate code becomes U+FFFD.
  EXPECT_EQ(unescape_workbook_string("_xZZZZ_ and _x12_"), "_xZZZZ_ and _x12_");
  EXPECT_EQ(unescape_workbook_string("_xD800_"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qvn::filetext
