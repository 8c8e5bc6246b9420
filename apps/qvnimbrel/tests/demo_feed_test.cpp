/*
 * Checks how feed_lines renders one stored event: a status line with icon, decision, host padded
 * to a column, findings in brackets and a mark from the resolution, then a quoted preview line and
 * a ↳ threat line when those are present.
 */
#include "demo_feed.hpp"

#include <gtest/gtest.h>

namespace qvn::cli {
namespace {

// A stored row with the fields the feed shows.
events::EventRow row(std::int64_t id, std::string host, std::string app, std::string decision,
                     std::string threat, std::string preview, std::string resolution,
                     std::vector<std::string> findings) {
  // Only the fields the rendering reads are set; the id does not appear in any expected line.
  events::EventRow r;
  r.id = id;
  r.host = std::move(host);
  r.app = std::move(app);
  r.decision = std::move(decision);
  r.threat = std::move(threat);
  r.preview = std::move(preview);
  r.resolution = std::move(resolution);
  r.findings = std::move(findings);
  return r;
}

TEST(DemoFeed, LinesOfOneEvent) {
  const auto block =
      row(7, "api.example.com", "App", "block", "t", "x", "local-block", {"secret_key_leak"});
  const std::vector<std::string> want = {
      "🛑  BLOCK   api.example.com       [secret_key_leak]  · local",
      "              “x”",
      "              ↳ t",
  };
  EXPECT_EQ(feed_lines(block), want);

  // An empty host shows the app name in the host column, and with no findings, preview or threat,
  // and an "engine" resolution, there is a single line with no mark.
  const auto allow = row(8, "", "Désktop ✓", "allow", "", "", "engine", {});
  EXPECT_EQ(feed_lines(allow), std::vector<std::string>{"✅  ALLOW   Désktop ✓           "});

  // The resolution picks the trailing mark, an unknown decision is shown as ALLOW, and a host
  // longer than the column is not cut but followed by two spaces and the mark.
  const std::vector<std::pair<events::EventRow, std::string>> marks = {
      {row(1, "h", "", "redact", "", "", "drift-false-allow", {"a", "b"}),
       "✂️  REDACT  h                     [a, b]  ⚠ DRIFT (engine would have stopped this)"},
      {row(1, "h", "", "hold", "", "", "engine-unreachable", {}),
       "⏸️  HOLD    h                     · engine unreachable, not sent"},
      {row(1, "a-very-long-host-name.example", "", "other", "", "", "local-allow", {}),
       "✅  ALLOW   a-very-long-host-name.example  · local"},
  };
  for (const auto& [event, line] : marks) EXPECT_EQ(feed_lines(event).at(0), line);
}

}  // namespace
}  // namespace qvn::cli
