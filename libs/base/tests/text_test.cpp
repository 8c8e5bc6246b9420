#include <gtest/gtest.h>

#include "qvnimbrel/base/text.hpp"

namespace t = qvn::text;

TEST(Text, CaseMapping) {
  EXPECT_EQ(t::to_lower("HeLLo ΣΑΣ"), "hello σας");  // final sigma
  EXPECT_EQ(t::to_upper("straße"), "STRASSE");
  EXPECT_EQ(t::to_lower("İ"), "i\xCC\x87");
  EXPECT_EQ(t::ascii_lower("ÄBC"), "Äbc");
  EXPECT_TRUE(t::ascii_iequals("Metadata_Only", "metadata_only"));
  EXPECT_FALSE(t::ascii_iequals("abc", "abd"));
}

TEST(Text, WhiteSpace) {
  EXPECT_EQ(t::trim("\u00a0\u3000 a b\t\u2028"), "a b");
  EXPECT_EQ(t::trim("   "), "");
  EXPECT_EQ(t::trim_start("  x "), "x ");
  EXPECT_EQ(t::trim_end("  x "), "  x");
  auto words = t::split_white_space(" one\u00a0two  three\n");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1], "two");
  EXPECT_FALSE(t::is_white_space(0x200B));  // zero-width space is not White_Space
}

TEST(Text, Properties) {
  EXPECT_TRUE(t::is_numeric(0x00B2));  // superscript two (No)
  EXPECT_FALSE(t::is_decimal_digit(0x00B2));
  EXPECT_TRUE(t::is_decimal_digit(0x0663));  // Arabic-Indic three
  EXPECT_TRUE(t::is_alphabetic(0x00E9));
  EXPECT_FALSE(t::is_alphanumeric('_'));
  EXPECT_TRUE(t::is_control(0x85));
}

TEST(Text, Utf8) {
  EXPECT_TRUE(t::is_valid_utf8("héllo €𝄞"));
  EXPECT_FALSE(t::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(t::is_valid_utf8("\xc0\xaf"));      // overlong
  // One replacement character per maximal invalid subsequence.
  EXPECT_EQ(t::utf8_lossy("a\xf0\x9f\x98z"), "a\uFFFDz");
  EXPECT_EQ(t::utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(t::utf8_lossy("\xff\xfe"), "\uFFFD\uFFFD");
  EXPECT_EQ(t::utf8_lossy("\xe2\x82"), "\uFFFD");
  EXPECT_EQ(t::count_chars("é€𝄞a"), 4u);
  EXPECT_EQ(t::take_chars("é€𝄞a", 2), "é€");
  EXPECT_EQ(t::take_chars("ab", 5), "ab");
  EXPECT_EQ(t::pad_right("é", 3), "é  ");
  std::string s;
  t::append_utf8(s, 0x1D11E);
  std::size_t pos = 0;
  EXPECT_EQ(t::next_code_point(s, pos), 0x1D11Eu);
  EXPECT_EQ(pos, 4u);
}
