#include "visible_controls.hpp"

#include <gtest/gtest.h>

namespace qvn::cli {
namespace {

// Feeds everything in one call and appends finish, so any bytes still held at the end are shown.
std::string shown(std::string_view bytes) {
  VisibleControls controls;
  std::string out = controls.feed(bytes);
  return out + controls.finish();
}

TEST(VisibleControls, TextTabAndLineFeedGoThroughOtherControlsAreShown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text\twith tab\n", "plain text\twith tab\n"},
      {"Quorvel Nimbrel \xe2\x80\x94 status \xc2\xb7 \xf0\x9f\x94\x92\n",
       "Quorvel Nimbrel \xe2\x80\x94 status \xc2\xb7 \xf0\x9f\x94\x92\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"over\rwrite\b", "over\\x0dwrite\\x08"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b"
       "6n \xc2\x85",
       "c1 \\u009b6n \\u0085"},
      {"raw \x9b"
       "6n",
       "raw \\x9b6n"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
      {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shown(in), want) << in;
}

TEST(VisibleControls, ACharacterCutBetweenReadsIsKeptWhole) {
  VisibleControls controls;
  EXPECT_EQ(controls.feed("a\xe2\x80"), "a");
  EXPECT_EQ(controls.feed("\x94"
                          "b\xc2"),
            "\xe2\x80\x94"
            "b");
  EXPECT_EQ(controls.feed("\x9b"), "\\u009b");
  // A stream that ends inside a character shows what it had.
  EXPECT_EQ(controls.feed("\xf0\x9f"), "");
  EXPECT_EQ(controls.finish(), "\\xf0\\x9f");
}

}  // namespace
}  // namespace qvn::cli
