#include "demo_feed.hpp"

#include <gtest/gtest.h>

namespace qvn::cli {
namespace {

TEST(DemoFeed, LinesOfOneEvent) {
  FeedEvent block{
      7, "api.example.com", "App", "block", "t", "x", "local-block", {"secret_key_leak"}};
  const std::vector<std::string> want = {
      "🛑  BLOCK   api.example.com       [secret_key_leak]  · local",
      "              “x”",
      "              ↳ t",
  };
  EXPECT_EQ(feed_lines(block), want);

  FeedEvent allow{8, "", "Désktop ✓", "allow", "", "", "engine", {}};
  EXPECT_EQ(feed_lines(allow), std::vector<std::string>{"✅  ALLOW   Désktop ✓           "});

  const std::vector<std::pair<FeedEvent, std::string>> marks = {
      {{1, "h", "", "redact", "", "", "drift-false-allow", {"a", "b"}},
       "✂️  REDACT  h                     [a, b]  ⚠ DRIFT (engine would have stopped this)"},
      {{1, "h", "", "hold", "", "", "engine-unreachable", {}},
       "⏸️  HOLD    h                     · engine unreachable, not sent"},
      {{1, "a-very-long-host-name.example", "", "other", "", "", "local-allow", {}},
       "✅  ALLOW   a-very-long-host-name.example  · local"},
  };
  for (const auto& [event, line] : marks) EXPECT_EQ(feed_lines(event).at(0), line);
}

}  // namespace
}  // namespace qvn::cli
