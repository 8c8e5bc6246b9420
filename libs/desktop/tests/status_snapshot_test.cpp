#include "qvnimbrel/desktop/status_snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "protection_fakes.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"

namespace qvn::desktop {
namespace {

using intercept::Coverage;
using testing::TempHome;

Coverage make(bool ca, std::vector<intercept::ServiceCoverage> services, bool proxy, bool pac) {
  Coverage c;
  c.ca_trusted = ca;
  c.services = std::move(services);
  c.proxy_listening = proxy;
  c.pac_serving = pac;
  return c;
}

TEST(StatusFlags, FromCoverageAndTheSupervisor) {
  const std::string gave_up = *restart_give_up_message(
      SupervisorState::gave_up("address in use", kMaxRestartFailures), 20000);
  struct Case {
    Coverage coverage;
    std::optional<std::string> give_up;
    StatusFlags flags;
  } cases[] = {
      {make(true, {{"gnome", true}}, false, true),
       std::nullopt,
       {false, true, "the inspection proxy is not running"}},
      {make(true, {{"gnome", true}}, false, true), gave_up, {false, true, gave_up}},
      {make(false, {{"gnome", true}}, false, false), gave_up, {false, false, std::nullopt}},
      {make(true, {}, true, true), std::nullopt, {false, false, std::nullopt}},
      {make(true, {{"gnome", false}}, false, false), std::nullopt, {false, false, std::nullopt}},
      {make(true, {{"gnome", true}}, true, true), gave_up, {true, false, std::nullopt}},
      {make(true, {{"gnome", false}, {"env", true}}, true, true),
       std::nullopt,
       {false, true, "not covering gnome"}},
  };
  for (const auto& c : cases) {
    const StatusFlags flags = status_flags(c.coverage, c.give_up);
    EXPECT_EQ(flags, c.flags) << intercept::coverage_to_json(c.coverage).dump();
    EXPECT_FALSE(flags.is_protected && flags.degraded);
  }
}

TEST(StatusSnapshot, StaleFollowsTheMinimumInForce) {
  struct Case {
    const char* update;
    const char* policy;
    bool stale;
  } cases[] = {
      {nullptr, nullptr, false},
      {R"({"min_version":"0.9.0"})", nullptr, true},
      {R"({"min_version":"0.8.2"})", nullptr, false},
      {R"({"min_version":"latest"})", nullptr, false},
      {nullptr, R"({"fleet":true,"min_version_override":"0.9.0"})", true},
      {nullptr, R"({"fleet":false,"min_version_override":"0.9.0"})", false},
  };
  // Read from its stored result only, so its check never runs.
  InterceptStatusCache status([] { return intercept::Coverage{}; }, system_clock());
  for (const auto& c : cases) {
    TempHome home;
    std::filesystem::create_directories(home.state());
    if (c.update) std::ofstream(home.state() / "update.json") << c.update;
    if (c.policy) std::ofstream(home.state() / "policy.json") << c.policy;
    EXPECT_EQ(build_status_snapshot(status, true).stale, c.stale)
        << (c.update ? c.update : "") << (c.policy ? c.policy : "");
  }
}

TEST(StatusSnapshot, JsonShapeAndRecentEvents) {
  TempHome home;
  events::Event event = events::default_event();
  event.decision = "hold";
  event.app = "Claude";
  event.host = "claude.ai";
  event.findings = {"email"};
  event.path = "/v1/secret-path";
  events::insert_event({home.state() / "events.db", 2000}, event);

  InterceptStatusCache status([] { return intercept::Coverage{}; }, system_clock());
  const Json snapshot = to_json(build_status_snapshot(status, true));
  std::vector<std::string> keys;
  for (const auto& item : snapshot.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protected", "degraded", "degradation_reason",
                                            "coverage", "enforced", "stale", "version", "counts",
                                            "week", "trend", "recent", "destinations"}));
  EXPECT_EQ(snapshot["coverage"].dump(),
            R"({"ca_trusted":false,"services":[],"proxy_listening":false,"pac_serving":false})");
  EXPECT_EQ(snapshot["version"], "0.8.2");
  EXPECT_EQ(snapshot["counts"]["total"], 0);  // hold counts nowhere
  EXPECT_EQ(snapshot["trend"].size(), 7u);
  ASSERT_EQ(snapshot["recent"].size(), 1u);
  std::vector<std::string> event_keys;
  for (const auto& item : snapshot["recent"][0].items()) event_keys.push_back(item.key());
  EXPECT_EQ(event_keys,
            (std::vector<std::string>{"id", "ts", "host", "app", "surface", "decision", "threat",
                                      "tier", "preview", "event_id", "findings", "unscanned",
                                      "resolution", "local_score"}));
  EXPECT_EQ(snapshot["recent"][0]["findings"].dump(), R"(["email"])");
  EXPECT_EQ(snapshot["destinations"][0]["events"], 1);
}

TEST(StatusSnapshot, OddTextsAndNumbersStayWritable) {
  events::EventRow row;
  row.ts = std::numeric_limits<double>::quiet_NaN();
  row.preview = "bad \xc3(";
  row.unscanned = {"x\xff"};
  row.local_score = std::numeric_limits<double>::infinity();
  const Json json = recent_event_json(row);
  EXPECT_TRUE(json["ts"].is_null());
  EXPECT_TRUE(json["local_score"].is_null());
  EXPECT_TRUE(write_json(json).ok());
}

TEST(StatusSnapshot, OnlyTheFocusedVisibleMainWindowMayCheck) {
  EXPECT_TRUE(may_check_interception(MainWindowState{"main", true, true}));
  EXPECT_FALSE(may_check_interception(MainWindowState{"main", false, true}));
  EXPECT_FALSE(may_check_interception(MainWindowState{"main", true, false}));
  EXPECT_FALSE(may_check_interception(MainWindowState{"other", true, true}));
  EXPECT_FALSE(may_check_interception(std::nullopt));
}

}  // namespace
}  // namespace qvn::desktop
