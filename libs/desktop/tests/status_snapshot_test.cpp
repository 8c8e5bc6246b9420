/*
 * Tests how the desktop status view is derived and written. status_flags turns interception
 * coverage, the protection switch and a supervisor message into protected and degraded flags plus
 * a reason, and supervisor_reason builds that message from the supervisor's state.
 * build_status_snapshot reads stored update, policy and event files under a temporary home, and
 * to_json lays them out in a fixed key order. StatusReplyWriter keeps texts across calls, yet any
 * sequence of snapshots must give exactly the text a fresh JSON write would give. Smaller checks
 * cover non-finite numbers and invalid UTF-8 in event rows, and which window may run an
 * interception check.
 */
#include "qvnimbrel/desktop/status_snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "protection_fakes.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/desktop/ipc.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"

namespace qvn::desktop {
namespace {

using intercept::Coverage;
using testing::TempHome;

// Builds a Coverage from its four parts so each table row fits on one line; the service list is
// moved in.
Coverage make(bool ca, std::vector<intercept::ServiceCoverage> services, bool proxy, bool pac) {
  Coverage c;
  c.ca_trusted = ca;
  c.services = std::move(services);
  c.proxy_listening = proxy;
  c.pac_serving = pac;
  return c;
}

TEST(StatusFlags, FromCoverageTheSwitchAndTheSupervisor) {
  // The expected texts come from the same message builders the code uses, so the table checks
  // which message is chosen rather than its wording; port 20000 only has to match in both places.
  const std::string gave_up = *restart_give_up_message(
      SupervisorState::gave_up("address in use", kMaxRestartFailures), 20000);
  const std::string retrying =
      *restart_retry_message(SupervisorState::retrying(2, "address in use"), 20000);
  const std::string pac_down =
      "the PAC server is not running, so this computer is sending AI traffic directly";
  const std::string restarting = "the inspection proxy stopped; Quorvel is restarting it";
  // The hand-set advice ends with the PAC URL for the uid running the test, so the expectation
  // follows whoever runs it.
  const std::string by_hand =
      "no desktop proxy setting Quorvel can change was found, so nothing is routed to it \u2014 "
      "set your session or browser proxy to automatic configuration with this URL: " +
      config::pac_url(config::current_uid());
  // One row: the coverage probed, whether the protection switch is on, the supervisor's reason if
  // any, and the flags expected back.
  struct Case {
    Coverage coverage;
    bool switch_on;
    std::optional<std::string> reason;
    StatusFlags flags;
  } cases[] = {
      {make(true, {{"gnome", true}}, false, true), true, std::nullopt, {false, true, restarting}},
      {make(true, {{"gnome", true}}, false, true), true, gave_up, {false, true, gave_up}},
      {make(true, {{"gnome", true}}, false, true), false, gave_up, {false, true, gave_up}},
      {make(true, {{"gnome", true}}, false, true),
       false,
       std::nullopt,
       {false, true, "the inspection proxy is not running"}},
      {make(true, {{"gnome", true}}, true, false), true, std::nullopt, {false, true, pac_down}},
      {make(false, {{"gnome", true}}, false, false), false, gave_up, {false, false, std::nullopt}},
      // No desktop service reported, as `qvnimbrel status` says: not protected, and while
      // protection is on the window says where to point a proxy setting by hand.
      {make(true, {}, true, true), true, std::nullopt, {false, true, by_hand}},
      {make(true, {}, true, true), false, std::nullopt, {}},
      {make(true, {{"gnome", true}}, true, true), true, gave_up, {true, false, std::nullopt}},
      {make(true, {{"gnome", true}, {"env", true}}, true, true),
       true,
       std::nullopt,
       {true, false, std::nullopt}},
      {make(true, {{"gnome", false}, {"env", true}}, true, true),
       true,
       std::nullopt,
       {false, true, "not covering gnome"}},
      // No service covered: degraded only while protection is on (off, the setting is
      // turned off and the CA stays trusted).
      {make(true, {{"gnome", false}}, true, true),
       true,
       std::nullopt,
       {false, true, "not covering gnome"}},
      {make(true, {{"gnome", false}}, true, true), false, std::nullopt, {}},
      {make(true, {{"gnome", false}}, false, false), true, std::nullopt, {false, true, restarting}},
      {make(true, {{"gnome", false}}, false, false), false, std::nullopt, {}},
      // The CA no longer trusted while protection is on: not working (the window asks to
      // approve HTTPS inspection), with no reason of its own.
      {make(false, {{"gnome", true}}, true, true), true, std::nullopt, {false, true, std::nullopt}},
      {make(false, {{"gnome", false}}, true, true), false, std::nullopt, {}},
      // Not restarted: the supervisor's reason, whatever the coverage, while protection is on.
      {make(true, {{"gnome", false}}, false, false), true, retrying, {false, true, retrying}},
      {make(false, {}, false, false), true, retrying, {false, true, retrying}},
      {make(false, {}, false, false), true, gave_up, {false, true, gave_up}},
      {make(false, {}, false, false), false, retrying, {}},
      {make(false, {}, false, false), true, std::nullopt, {false, true, restarting}},
  };
  // Every row runs on its own; a mismatch prints the coverage as JSON with the switch and reason,
  // so the failing row can be found.
  for (const auto& c : cases) {
    const StatusFlags flags = status_flags(c.coverage, c.switch_on, c.reason);
    EXPECT_EQ(flags, c.flags) << intercept::coverage_to_json(c.coverage).dump() << " "
                              << c.switch_on << " " << c.reason.value_or("");
    // Checked for every row: no combination of inputs may report protected and degraded together.
    EXPECT_FALSE(flags.is_protected && flags.degraded);
  }
}

TEST(StatusFlags, TheSupervisorsReasonWhileTheProxyIsDown) {
  // A multi-line error, as the agent would return it: only the text before the first newline may
  // reach the reason.
  const std::string error =
      "error: another user (uid 1002) holds 127.0.0.1:23003, the port of this user's proxy: it "
      "is not this user's agent, so protection was not turned on; the desktop proxy setting, "
      "which named this user's PAC address while no agent of this user served it, was turned "
      "off (CA trust left in place)\nsecond line";
  // Quiet, and a first retry that carries no error, give no reason at all.
  EXPECT_FALSE(supervisor_reason(SupervisorState::quiet(), false, 23003));
  EXPECT_FALSE(supervisor_reason(SupervisorState::retrying(1), false, 23003));
  // From the second attempt on, with the proxy down, the reason names the port and quotes the
  // error's whole first line.
  const auto retrying = supervisor_reason(SupervisorState::retrying(2, error), false, 23003);
  ASSERT_TRUE(retrying);
  EXPECT_EQ(*retrying,
            "the inspection proxy could not be restarted, so Quorvel keeps trying \u2014 check "
            "whether another program is using port 23003 (" +
                error.substr(0, error.find('\n')) + ")");
  // A proxy brought back from elsewhere before the supervisor's next pass.
  EXPECT_FALSE(supervisor_reason(SupervisorState::retrying(2, error), true, 23003));
  // Having given up, the reason stands even with the proxy listening, and the quoted first line
  // keeps its own closing words up to its last parenthesis.
  const auto gave_up = supervisor_reason(SupervisorState::gave_up(error, 5), true, 23003);
  ASSERT_TRUE(gave_up);
  EXPECT_NE(gave_up->find("(CA trust left in place))"), std::string::npos) << *gave_up;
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
  SystemClock clock;
  // The cache, switch and supervisor are shared by all rows; only the files on disk change from
  // row to row.
  Runtime runtime(clock);
  InterceptStatusCache status([] { return intercept::Coverage{}; }, runtime);
  ProtectionSwitch protection(runtime);
  Supervisor supervisor(protection, clock);
  for (const auto& c : cases) {
    // A fresh home for each row, so an update or policy file written for one row is gone by the
    // next.
    TempHome home;
    std::filesystem::create_directories(home.state());
    // A null entry means the file is not written at all, which is a separate case from a file that
    // is present.
    if (c.update) std::ofstream(home.state() / "update.json") << c.update;
    if (c.policy) std::ofstream(home.state() / "policy.json") << c.policy;
    EXPECT_EQ(build_status_snapshot(status, supervisor, true).stale, c.stale)
        << (c.update ? c.update : "") << (c.policy ? c.policy : "");
  }
}

// Fixes the snapshot's top-level key order and the per-event key order, and shows that a held
// event is listed as recent and under destinations while no count includes it.
TEST(StatusSnapshot, JsonShapeAndRecentEvents) {
  TempHome home;
  events::Event event = events::default_event();
  event.decision = "hold";
  event.app = "Claude";
  event.host = "claude.ai";
  event.findings = {"email"};
  event.path = "/v1/secret-path";
  // The event goes into a database file in the temporary state directory, where
  // build_status_snapshot reads it.
  events::insert_event({home.state() / "events.db", 2000}, event);

  SystemClock clock;
  Runtime runtime(clock);
  InterceptStatusCache status([] { return intercept::Coverage{}; }, runtime);
  ProtectionSwitch protection(runtime);
  Supervisor supervisor(protection, clock);
  // Built with an empty coverage source, so the coverage object below is all false with no
  // services.
  const Json snapshot = to_json(build_status_snapshot(status, supervisor, true));
  std::vector<std::string> keys;
  // Keys are gathered in their serialized order, so the comparison checks their order as well as
  // their set.
  for (const auto& item : snapshot.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"protected", "degraded", "degradation_reason", "coverage",
                                      "enforced", "stale", "version", "counts", "week", "trend",
                                      "recent", "destinations", "monitored_tools"}));
  EXPECT_EQ(snapshot["coverage"].dump(),
            R"({"ca_trusted":false,"services":[],"proxy_listening":false,"pac_serving":false})");
  EXPECT_EQ(snapshot["version"], "0.8.2");
  EXPECT_EQ(snapshot["counts"]["total"], 0);  // hold counts nowhere
  EXPECT_EQ(snapshot["trend"].size(), 7u);
  // The held event still appears in the recent list even though it is counted nowhere.
  ASSERT_EQ(snapshot["recent"].size(), 1u);
  std::vector<std::string> event_keys;
  for (const auto& item : snapshot["recent"][0].items()) event_keys.push_back(item.key());
  EXPECT_EQ(event_keys,
            (std::vector<std::string>{"id", "ts", "host", "app", "surface", "decision", "threat",
                                      "tier", "preview", "event_id", "findings", "unscanned",
                                      "resolution", "local_score"}));
  EXPECT_EQ(snapshot["recent"][0]["findings"].dump(), R"(["email"])");
  // The destination entry for the event's host counts it once.
  EXPECT_EQ(snapshot["destinations"][0]["events"], 1);
  EXPECT_EQ(snapshot["monitored_tools"], 0);  // no tools.json: nothing is inspected
}

// A recent-event row with a NaN time, an infinite score and invalid UTF-8 must still serialize:
// the numbers become null, and the write succeeds despite the bad bytes.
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

// Only a window named "main" with both state flags set may check interception; clearing either
// flag, any other name, or no window at all is refused.
TEST(StatusSnapshot, OnlyTheFocusedVisibleMainWindowMayCheck) {
  EXPECT_TRUE(may_check_interception(MainWindowState{"main", true, true}));
  EXPECT_FALSE(may_check_interception(MainWindowState{"main", false, true}));
  EXPECT_FALSE(may_check_interception(MainWindowState{"main", true, false}));
  EXPECT_FALSE(may_check_interception(MainWindowState{"other", true, true}));
  EXPECT_FALSE(may_check_interception(std::nullopt));
}

}  // namespace
}  // namespace qvn::desktop

namespace qvn::desktop {
namespace {

// Each id gives a distinct row: id 30 has ts 1700000030.25 and preview "draft 30". That time
// matches the destination's last-seen value below.
events::EventRow event_row(std::int64_t id) {
  events::EventRow row;
  row.id = id;
  row.ts = 1700000000.25 + static_cast<double>(id);
  row.host = "chat.example.com";
  row.app = "Chat";
  row.decision = "allow";
  row.tier = "web";
  row.preview = "draft " + std::to_string(id);
  row.findings = {"email"};
  row.resolution = "engine";
  return row;
}

// The writer keeps texts between calls; whatever changed, its text must be exactly the
// text of the snapshot's JSON, including after a change is undone.
TEST(StatusReplyWriter, WritesEveryChangeExactlyAsTheWholeJson) {
  // Starts from a full snapshot: 30 recent rows with ids from 30 down to 1, seven trend days and
  // one destination. This way each change below touches a part that is really there.
  StatusSnapshot snapshot;
  snapshot.coverage = make(true, {{"gnome", true}}, true, true);
  snapshot.flags = status_flags(snapshot.coverage, false, std::nullopt);
  // In counts and in week, the last number is the sum of the first three (1+2+3=6, 4+5+6=15).
  snapshot.counts = {1, 2, 3, 6};
  snapshot.week = {4, 5, 6, 15};
  snapshot.trend = std::vector<DayCount>(7, DayCount{2, 1});
  for (std::int64_t id = 30; id > 0; --id) snapshot.recent.push_back(event_row(id));
  snapshot.destinations = {{"Chat", "chat.example.com", "web", 30, 1700000030.25, 1, 2}};

  using Change = std::function<void(StatusSnapshot&)>;
  // The changes pile up in order on the same snapshot, so each step starts from the result of all
  // the steps before it. Repeating "nothing" and "same NaN again" checks that an unchanged
  // snapshot still gives the same text; NaN compares unequal to itself.
  const std::pair<const char*, Change> changes[] = {
      {"nothing", [](StatusSnapshot&) {}},
      {"nothing again", [](StatusSnapshot&) {}},
      {"protected", [](StatusSnapshot& s) { s.flags.is_protected = !s.flags.is_protected; }},
      {"degradation reason", [](StatusSnapshot& s) { s.flags.degradation_reason = "down"; }},
      {"coverage", [](StatusSnapshot& s) { s.coverage.pac_serving = false; }},
      {"stale", [](StatusSnapshot& s) { s.stale = true; }},
      {"counts", [](StatusSnapshot& s) { s.counts.blocked += 1; }},
      {"week", [](StatusSnapshot& s) { s.week.total += 1; }},
      {"trend", [](StatusSnapshot& s) { s.trend.back().total += 1; }},
      {"a row's resolution", [](StatusSnapshot& s) { s.recent[3].resolution = "user"; }},
      {"a row's findings", [](StatusSnapshot& s) { s.recent[5].findings.push_back("key"); }},
      {"a row's score", [](StatusSnapshot& s) { s.recent[0].local_score = 0.5; }},
      {"a row's time", [](StatusSnapshot& s) { s.recent.back().ts += 1e-6; }},
      {"invalid UTF-8", [](StatusSnapshot& s) { s.recent[2].preview = "bad \xff text"; }},
      {"a time not finite", [](StatusSnapshot& s) { s.recent[4].ts = std::nan(""); }},
      {"same NaN again", [](StatusSnapshot&) {}},
      {"a new row", [](StatusSnapshot& s) { s.recent.insert(s.recent.begin(), event_row(31)); }},
      {"the oldest row gone", [](StatusSnapshot& s) { s.recent.pop_back(); }},
      {"two rows swapped", [](StatusSnapshot& s) { std::swap(s.recent[1], s.recent[2]); }},
      {"no rows", [](StatusSnapshot& s) { s.recent.clear(); }},
      {"rows back",
       [](StatusSnapshot& s) {
         // Rows return after the list was emptied, now only ids 2 and 1.
         s.recent = {event_row(2), event_row(1)};
       }},
      {"destination", [](StatusSnapshot& s) { s.destinations[0].events += 1; }},
      {"no destinations", [](StatusSnapshot& s) { s.destinations.clear(); }},
      {"a tool monitored", [](StatusSnapshot& s) { s.monitored_tools = 1; }},
  };
  // A single writer for all steps, so its kept texts from earlier calls are reused and tested.
  StatusReplyWriter writer;
  // A copy taken before any change, written again at the end to check that every change is undone
  // at once.
  const StatusSnapshot first = snapshot;
  for (const auto& [what, change] : changes) {
    change(snapshot);
    auto text = writer.write(snapshot);
    ASSERT_TRUE(text.ok()) << what;
    // The expected text is the whole snapshot written fresh after with_valid_utf8. This makes the
    // invalid preview step comparable, since its bytes are replaced in both texts.
    EXPECT_EQ(*text, write_json(with_valid_utf8(to_json(snapshot))).value()) << what;
  }
  // After all the changes, the original snapshot must give its own full text again, with nothing
  // left over from the kept state.
  auto undone = writer.write(first);
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(*undone, write_json(to_json(first)).value());
}

// A text that is not valid UTF-8 outside the events still gets the reply any command
// would give it.
TEST(StatusReplyWriter, InvalidTextOutsideTheEventsIsMadeValid) {
  StatusSnapshot snapshot;
  // Invalid UTF-8 sits in a service name, outside the event rows.
  snapshot.coverage = make(true, {{"gno\xffme", true}}, false, true);
  snapshot.flags = status_flags(snapshot.coverage, false, std::nullopt);
  snapshot.recent = {event_row(1)};
  StatusReplyWriter writer;
  // Two calls, so the second one goes through whatever the writer kept from the first.
  for (int call = 0; call < 2; ++call) {
    auto text = writer.write(snapshot);
    ASSERT_TRUE(text.ok());
    // The expectation is reply_from_outcome's text for the same JSON, which is the reply any other
    // command would produce.
    EXPECT_EQ(*text, reply_from_outcome(to_json(snapshot)).text);
  }
}

}  // namespace
}  // namespace qvn::desktop
