#include <gtest/gtest.h>

#include <thread>

#include "protection_fakes.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/desktop/tray_model.hpp"

namespace qvn::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Lines = std::vector<std::string>;

TEST(HealthChange, Table) {
  struct Case {
    std::optional<Health> last;
    Health now;
    HealthChange change;
  };
  const Case cases[] = {
      {std::nullopt, Health::not_working, HealthChange::none},
      {std::nullopt, Health::on, HealthChange::none},
      {Health::on, Health::off, HealthChange::none},
      {Health::not_working, Health::off, HealthChange::none},
      {Health::not_working, Health::on, HealthChange::came_back},
      {Health::off, Health::on, HealthChange::none},
      {Health::on, Health::on, HealthChange::none},
      {Health::off, Health::not_working, HealthChange::went_bad},
      {Health::on, Health::not_working, HealthChange::went_bad},
      {Health::not_working, Health::not_working, HealthChange::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(health_change(c.last, c.now), c.change)
        << (c.last ? int(*c.last) : -1) << " -> " << int(c.now);
  }
}

TEST(HealthNotice, Table) {
  struct Case {
    HealthChange change;
    StopCause cause;
    bool no_tool_checked;
    std::optional<Notice> notice;
  };
  const Notice proxy_stopped{
      "Quorvel stopped protecting you",
      "The inspection proxy stopped, so your AI apps are not being checked."};
  const Notice pac_stopped{"Quorvel stopped protecting you",
                           "The PAC server stopped, so your AI apps are connecting directly and "
                           "nothing is being checked."};
  const Notice back{"Quorvel is protecting you again", "Your AI apps are being checked."};
  // Every AI tool is left unmonitored: nothing was checked before, nor is it now.
  const Notice back_unchecked{"Quorvel is on again",
                              "No AI tool is being checked yet. Choose AI tools in Quorvel."};
  const Notice proxy_stopped_unchecked{
      "Quorvel stopped working", "The inspection proxy stopped. No AI tool is being checked yet."};
  const Notice pac_stopped_unchecked{"Quorvel stopped working",
                                     "The PAC server stopped. No AI tool is being checked yet."};
  const Notice setting_off{"Quorvel stopped protecting you",
                           "The desktop proxy setting no longer leads to Quorvel, so your AI apps "
                           "are connecting directly and nothing is being checked."};
  const Notice setting_off_unchecked{
      "Quorvel stopped working",
      "The desktop proxy setting no longer leads to Quorvel. No AI tool is being checked yet."};
  using enum StopCause;
  const Case cases[] = {
      {HealthChange::none, proxy, false, std::nullopt},
      {HealthChange::none, proxy, true, std::nullopt},
      {HealthChange::went_bad, proxy, false, proxy_stopped},
      {HealthChange::went_bad, proxy, true, proxy_stopped_unchecked},
      {HealthChange::went_bad, pac_server, false, pac_stopped},
      {HealthChange::went_bad, pac_server, true, pac_stopped_unchecked},
      {HealthChange::went_bad, desktop_setting, false, setting_off},
      {HealthChange::went_bad, desktop_setting, true, setting_off_unchecked},
      {HealthChange::came_back, proxy, false, back},
      {HealthChange::came_back, proxy, true, back_unchecked},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(health_notice(c.change, c.cause, c.no_tool_checked), c.notice)
        << int(c.change) << " cause " << int(c.cause) << " no tool " << c.no_tool_checked;
  }
}

class PollTest : public ::testing::Test, protected SwitchFixture {
 protected:
  RecordingHost host;
  SteppingClock clock;
};

TEST_F(PollTest, RefreshesEveryPassNotifiesOnChangesAndStandsAsideDuringAChange) {
  HealthPoll poll(*protection, clock);
  std::stop_source stop;
  std::thread loop([&] { poll.run(host, stop.get_token()); });
  auto step = [&] {
    EXPECT_EQ(*clock.next_sleep(), 5s);
    clock.wake();
    clock.next_sleep();  // the pass is done once the loop sleeps again
  };
  persist_protection_flag(true);
  probes.set(false, true);
  step();  // first pass: Not working, no notice
  probes.set(true, true);
  step();  // came back, with no tools.json: no AI tool is checked
  probes.set(false, true);
  step();  // went bad, proxy, still with no AI tool checked
  {
    auto change = protection->begin_change();
    probes.set(true, true);
    step();  // skipped
  }
  probes.set(false, false);
  step();  // still bad: no notice
  ASSERT_TRUE(config::save_tools_config(config::tools_path(), {{"Claude"}}).ok());
  probes.set(true, true);
  step();  // came back with tools checked
  probes.set(false, true);
  step();  // went bad, proxy
  probes.set(true, true);
  step();
  probes.set(false, false);
  step();  // went bad, PAC
  // Without tools.json every tool is unmonitored again.
  ASSERT_TRUE(std::filesystem::remove(config::tools_path()));
  probes.set(true, true);
  step();
  probes.set(false, false);
  step();  // went bad, PAC, with no AI tool checked
  stop.request_stop();
  loop.join();
  EXPECT_EQ(
      host.lines(),
      (Lines{"tray 2", "tray 1",
             "notify Quorvel is on again|No AI tool is being checked yet. Choose AI tools in "
             "Quorvel.",
             "tray 2",
             "notify Quorvel stopped working|The inspection proxy stopped. No AI tool is being "
             "checked yet.",
             "tray 2", "tray 1",
             "notify Quorvel is protecting you again|Your AI apps are being checked.", "tray 2",
             "notify Quorvel stopped protecting you|The inspection proxy stopped, so your "
             "AI apps are not being checked.",
             "tray 1", "notify Quorvel is protecting you again|Your AI apps are being checked.",
             "tray 2",
             "notify Quorvel stopped protecting you|The PAC server stopped, so your AI "
             "apps are connecting directly and nothing is being checked.",
             "tray 1",
             "notify Quorvel is on again|No AI tool is being checked yet. Choose AI tools in "
             "Quorvel.",
             "tray 2",
             "notify Quorvel stopped working|The PAC server stopped. No AI tool is being checked "
             "yet."}));
}

TEST_F(PollTest, AChangeIntoOffNeverNotifies) {
  HealthPoll poll(*protection, clock);
  persist_protection_flag(true);
  probes.set(true, true);
  poll.pass(host);
  persist_protection_flag(false);
  probes.set(false, false);
  poll.pass(host);
  EXPECT_EQ(host.lines(), (Lines{"tray 1", "tray 0"}));
  EXPECT_EQ(poll.last_health(), Health::off);
}

// The tray is On only when the window's snapshot is protected: ports that answer are not
// enough while no service leads to them, none is reported, or the CA is no longer trusted.
TEST_F(PollTest, PortsThatAnswerAreNotWorkingUnlessInterceptionIsInPlace) {
  HealthPoll poll(*protection, clock);
  ASSERT_TRUE(config::save_tools_config(config::tools_path(), {{"Claude"}}).ok());
  persist_protection_flag(true);
  probes.set(true, true);
  auto set_coverage = [&](bool ca, std::vector<intercept::ServiceCoverage> services,
                          bool ports = true) {
    intercept::Coverage c;
    c.ca_trusted = ca;
    c.services = std::move(services);
    c.proxy_listening = c.pac_serving = ports;
    coverage.set(c);
    protection->intercept_status().reset();  // as a change or a surfaced window does
  };
  set_coverage(true, {{"gnome", true}});
  poll.pass(host);
  set_coverage(true, {{"gnome", false}});  // the setting put to None by hand
  poll.pass(host);
  // The tray's other refreshes use the same check's result, and run none of their own.
  EXPECT_EQ(protection->live_health(), Health::not_working);
  set_coverage(true, {{"gnome", true}});
  poll.pass(host);
  set_coverage(true, {});  // no desktop service reported
  poll.pass(host);
  set_coverage(true, {{"gnome", true}, {"env", true}});
  poll.pass(host);
  set_coverage(false, {{"gnome", true}});  // the CA deleted from the NSS database by hand
  poll.pass(host);
  EXPECT_EQ(protection->live_health(), Health::not_working);
  // A result that saw neither port answer came before this agent: the ports decide.
  set_coverage(false, {}, false);
  poll.pass(host);
  const std::string stopped = "notify Quorvel stopped protecting you|";
  const std::string back = "notify Quorvel is protecting you again|Your AI apps are being checked.";
  const std::string setting =
      stopped +
      "The desktop proxy setting no longer leads to Quorvel, so your AI apps are connecting "
      "directly and nothing is being checked.";
  EXPECT_EQ(host.lines(),
            (Lines{"tray 1", "tray 2", setting, "tray 1", back, "tray 2", setting, "tray 1", back,
                   "tray 2",
                   stopped + "HTTPS inspection is no longer trusted, so your AI apps are not being "
                             "checked.",
                   "tray 1", back}));
}

class ToggleTest : public PollTest {
 protected:
  ToggleTest() : toggle(*protection, clock, [this] { return &flag; }) {}
  ~ToggleTest() override { join_tasks(); }
  // Starts the toggle's tasks (its own, and the change it starts) on threads the test joins.
  TaskStarter starter() {
    return [this](std::string, std::function<void(std::stop_token)> body) {
      std::lock_guard lock(tasks_mutex);
      tasks.emplace_back([body = std::move(body)] { body({}); });
      return true;
    };
  }
  // Joins every task, those started meanwhile included.
  void join_tasks() {
    for (;;) {
      std::vector<std::thread> taken;
      {
        std::lock_guard lock(tasks_mutex);
        taken.swap(tasks);
      }
      if (taken.empty()) return;
      for (auto& t : taken) t.join();
    }
  }

  std::atomic<bool> flag{false};
  TrayToggle toggle;
  std::mutex tasks_mutex;
  std::vector<std::thread> tasks;
};

TEST_F(ToggleTest, TwoQuickChoicesStartOneTurningOnTask) {
  runner.script = [&](const AgentCommand& command) {
    probes.set(command.wanted, command.wanted);
    return Result<void>();
  };
  runner.close_gate();
  toggle.on_toggle(host, starter());
  toggle.on_toggle(host, starter());
  runner.wait_running(1);
  EXPECT_TRUE(flag.load());
  runner.open_gate();
  join_tasks();
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"start", "--yes"}}));
  // The change's own refresh, then the task's.
  EXPECT_EQ(host.lines(), (Lines{"busy Connecting\u2026", "tray 1", "tray 1"}));
  EXPECT_EQ(protection->transitions_in_flight().load(), 0u);

  // On now: the next choice turns protection off.
  host.clear();
  toggle.on_toggle(host, starter());
  join_tasks();
  EXPECT_EQ(host.lines(), (Lines{"busy Disconnecting\u2026", "tray 0", "tray 0"}));
}

// A task that gets no thread is dropped without running: the toggle must stand free again,
// with the tray showing the live state, or it stays disabled until the shell restarts.
TEST_F(ToggleTest, ATaskThatNeverRunsFreesTheToggle) {
  persist_protection_flag(true);
  probes.set(true, true);
  TaskStarter refused = [](std::string, std::function<void(std::stop_token)>) { return false; };
  toggle.on_toggle(host, refused);
  EXPECT_FALSE(flag.load());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(host.lines(), (Lines{"busy Disconnecting\u2026", "tray 1"}));
  EXPECT_EQ(protection->transitions_in_flight().load(), 0u);

  // The next choice is taken.
  host.clear();
  toggle.on_toggle(host, starter());
  join_tasks();
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"stop"}}));
  EXPECT_FALSE(flag.load());
}

// Not working is protection on: the choice turns it off (`stop`, which also clears the
// desktop setting), and a failure brings the window to the front.
TEST_F(ToggleTest, NotWorkingTurnsOffAndAFailureSurfacesTheWindow) {
  persist_protection_flag(true);
  probes.set(false, true);
  runner.script = [](const AgentCommand&) {
    return Result<void>(Error("error: could not clear the desktop proxy setting"));
  };
  toggle.on_toggle(host, starter());
  join_tasks();
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"stop"}}));
  EXPECT_EQ(host.lines(),
            (Lines{"busy Disconnecting\u2026", "tray 2", "surface none",
                   "notify Couldn't turn protection off|error: could not clear the desktop proxy "
                   "setting"}));
  EXPECT_FALSE(flag.load());
  EXPECT_TRUE(read_protection_flag().is_on());
}

// While the supervisor retries a proxy it cannot bring back, the tray offers to turn
// protection off, and doing so sets the switch off and leaves the supervisor nothing to do.
TEST_F(ToggleTest, TurnsOffWhileTheSupervisorRetries) {
  Supervisor supervisor(*protection, clock);
  persist_protection_flag(true);
  probes.set(false, false);
  runner.script = [&](const AgentCommand& command) {
    if (command.wanted) return Result<void>(Error("error: port in use"));
    return Result<void>();
  };
  supervisor.pass({});
  ASSERT_EQ(supervisor.state(), SupervisorState::retrying(2, "error: port in use"));
  const Health live = protection->live_health();
  EXPECT_EQ(live, Health::not_working);
  EXPECT_EQ(tray_texts(live, false).toggle, "Turn protection off");

  toggle.on_toggle(host, starter());
  join_tasks();
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"start", "--yes"}, {"stop"}}));
  EXPECT_EQ(host.lines(), (Lines{"busy Disconnecting\u2026", "tray 0", "tray 0"}));
  EXPECT_EQ(read_protection_flag().kind, ProtectionFlag::Kind::off);
  EXPECT_EQ(tray_texts(protection->live_health(), false).toggle, "Turn protection on");
  // The supervisor's next pass finds the switch off: quiet, with no restart.
  supervisor.pass({});
  EXPECT_EQ(supervisor.state(), SupervisorState::quiet());
  EXPECT_EQ(runner.calls().size(), 2u);
}

TEST_F(ToggleTest, TheLimitAbandonsTheChangeAndReportsTheLiveState) {
  struct Case {
    bool live_on;  // what the ports and switch show at the limit
    Lines report;
  };
  const Case cases[] = {
      {true, {"tray 1", "notify Protection is on|Setup took longer than usual, but it finished."}},
      {false,
       {"tray 2", "surface none",
        "notify Protection is taking longer than expected|It may still be finishing \u2014 this "
        "window shows the live state."}},
  };
  for (const auto& c : cases) {
    persist_protection_flag(false);
    probes.set(false, false);
    host.clear();
    runner.close_gate();
    toggle.on_toggle(host, starter());
    runner.wait_running(1);
    EXPECT_EQ(*clock.next_sleep(), 120s);
    EXPECT_EQ(protection->transitions_in_flight().load(), 1u);
    if (c.live_on) {
      persist_protection_flag(true);
      probes.set(true, true);
    } else {
      persist_protection_flag(true);
      probes.set(false, true);
    }
    auto before = read_protection_flag().kind;
    clock.wake();
    join_tasks();
    EXPECT_EQ(protection->transitions_in_flight().load(), 0u);
    EXPECT_FALSE(flag.load());
    Lines want{"busy Connecting\u2026"};
    want.insert(want.end(), c.report.begin(), c.report.end());
    EXPECT_EQ(host.lines(), want);
    // The abandoned change ends without writing the switch, even when the run finishes.
    runner.open_gate();
    runner.script = [](const AgentCommand&) { return Result<void>(); };
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_protection_flag().kind, before);
    EXPECT_EQ(host.lines(), want);
  }
}

}  // namespace
}  // namespace qvn::desktop
