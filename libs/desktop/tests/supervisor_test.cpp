/*
 * Tests the supervisor that restarts the inspection proxy while protection is switched on.
 * supervisor_decision and supervisor_pause are pure functions: they choose between quiet, restart
 * and give up, and the pause before the next pass. The fixture runs the supervisor's loop on a
 * thread against a stepping clock, a scripted agent runner, probes and a proxy-setting clear
 * counter. This lets each wake be one pass. Further tests check that a restart rechecks under the
 * protection lane and gives way to a user's change. They also check that re-arming at launch
 * follows the stored switch file and never undoes a turn-off queued ahead of it.
 */
#include "qvnimbrel/desktop/supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "protection_fakes.hpp"
#include "qvnimbrel/base/log.hpp"

namespace qvn::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using State = SupervisorState;

TEST(SupervisorDecision, QuietRestartOrGivenUp) {
  struct Case {
    SupervisorInputs inputs;
    std::uint32_t failures;
    SupervisorDecision decision;
  };
  // A restart is chosen only when the first input is true, the second false and the third zero.
  // Below five failures it restarts; at five it gives up; any other input stays quiet, even at
  // five failures.
  const Case cases[] = {
      {{true, false, 0}, 0, SupervisorDecision::restart},
      {{true, false, 0}, 4, SupervisorDecision::restart},
      {{true, false, 0}, 5, SupervisorDecision::given_up},
      {{true, false, 1}, 5, SupervisorDecision::quiet},
      {{false, false, 0}, 5, SupervisorDecision::quiet},
      {{true, true, 0}, 5, SupervisorDecision::quiet},
  };
  for (const auto& c : cases) EXPECT_EQ(supervisor_decision(c.inputs, c.failures), c.decision);
  // The pause doubles from 10s with each failure and stops at 120s: four failures would give 160s,
  // so the cap applies. A failure count near the top of the 32-bit range still gives the cap.
  const std::pair<std::uint32_t, std::chrono::seconds> pauses[] = {
      {0, 10s}, {1, 20s}, {2, 40s}, {3, 80s}, {4, 120s}, {5, 120s}, {4000000000u, 120s}};
  for (auto [failures, pause] : pauses) EXPECT_EQ(supervisor_pause(failures), pause) << failures;
}

TEST(SupervisorGiveUp, MessagesKeepTheWholeTrimmedFirstLine) {
  EXPECT_FALSE(restart_give_up_message(State::quiet(), 20000));
  EXPECT_FALSE(restart_give_up_message(State::retrying(2, "port taken"), 20000));
  // The first line is trimmed of spaces and the carriage return, the attempt count comes from the
  // state and the port from the argument.
  EXPECT_EQ(*restart_give_up_message(State::gave_up("  port taken \r\nline two\nthree", 5), 23000),
            "the inspection proxy could not be restarted after 5 attempts, so Quorvel has stopped "
            "trying \u2014 check whether another program is using port 23000 (port taken)");
  // The agent ends its line with what it did to the desktop setting: nothing of it is cut.
  std::string long_line(200, 'a');
  auto message = *restart_give_up_message(State::gave_up(long_line + "\nmore", 6), 1);
  EXPECT_NE(message.find("(" + long_line + ")"), std::string::npos);
  EXPECT_NE(message.find("after 6 attempts"), std::string::npos);

  // A retry message needs a retrying state that carries an error; quiet, a bare first retry and a
  // given-up state give none.
  EXPECT_FALSE(restart_retry_message(State::quiet(), 20000));
  EXPECT_FALSE(restart_retry_message(State::retrying(1), 20000));
  EXPECT_FALSE(restart_retry_message(State::gave_up("port taken", 5), 20000));
  EXPECT_EQ(*restart_retry_message(State::retrying(3, " " + long_line + " \r\nmore"), 23000),
            "the inspection proxy could not be restarted, so Quorvel keeps trying \u2014 check "
            "whether another program is using port 23000 (" +
                long_line + ")");

  EXPECT_EQ(supervisor_state_text(State::gave_up("x", 5)), "gave_up");
  EXPECT_EQ(supervisor_state_text(State::retrying(1)), "retrying");
  EXPECT_EQ(supervisor_state_text(State::quiet()), "quiet");
}

class SupervisorTest : public ::testing::Test, protected SwitchFixture {
 protected:
  // The supervisor shares the fixture's protection switch, and it sleeps on the stepping clock, so
  // the test decides when each pass runs.
  SupervisorTest() { supervisor = std::make_unique<Supervisor>(*protection, clock); }
  ~SupervisorTest() override {
    // The loop thread is stopped and joined before the members it uses are destroyed.
    stop.request_stop();
    if (loop.joinable()) loop.join();
  }
  void start() {
    // The loop runs until the fixture's stop source is triggered.
    loop = std::thread([this] { supervisor->run(stop.get_token()); });
  }

  SteppingClock clock;
  std::unique_ptr<Supervisor> supervisor;
  std::stop_source stop;
  std::thread loop;
};

// The runner always fails with a two-line error, so every restart fails until the supervisor gives
// up.
TEST_F(SupervisorTest, BacksOffThenGivesUpAndStaysSilent) {
  persist_protection_flag(true);
  runner.script = [](const AgentCommand&) {
    return Result<void>(Error("port in use\nsecond line"));
  };
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  log::set_filter("info");
  // Log lines are captured under a lock because the supervisor writes them from its own thread.
  log::set_line_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  auto count_lines = [&](std::string_view part) {
    std::lock_guard lock(lines_mutex);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(part) != line.npos; });
  };
  start();
  // The first pause comes before any failure, so it is the 10s of zero failures.
  EXPECT_EQ(*clock.next_sleep(), 10s);
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<State> states;
  std::vector<int> clears;
  // Each wake is one pass, and the pause, state and clear count are recorded after it.
  for (int pass = 0; pass < 7; ++pass) {
    clock.wake();
    pauses.push_back(*clock.next_sleep());
    states.push_back(supervisor->state());
    clears.push_back(clear_calls.load());
  }
  log::set_line_sink({});
  // Giving up turns off a setting left naming this user's PAC address, once, and says so.
  EXPECT_EQ(clears, (std::vector<int>{0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(count_lines("WARN qvnimbrel_shell::supervisor: the desktop proxy setting, which named "
                        "this user's PAC address while no agent of this user served it, was "
                        "turned off (CA trust left in place)"),
            1);
  // The 11 lines are 5 restart attempts, 4 failure warnings, the give-up error at the fifth
  // failure and the setting turned off.
  EXPECT_EQ(count_lines("restarting it attempt="), 5);
  EXPECT_EQ(count_lines("WARN qvnimbrel_shell::supervisor: restart failed"), 4);
  // The error line once, at the fifth failure; the given-up passes say nothing.
  EXPECT_EQ(count_lines("ERROR qvnimbrel_shell::supervisor: giving up restarting the proxy"), 1);
  EXPECT_EQ(lines.size(), 11u);
  // Failures 1 to 4 give 20s, 40s, 80s and 120s; after giving up the pause stays at 120s.
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{20s, 40s, 80s, 120s, 120s, 120s, 120s}));
  EXPECT_EQ(runner.calls().size(), 5u);
  // Each retry carries the failure before it.
  EXPECT_EQ(states[0], State::retrying(2, "port in use\nsecond line"));
  EXPECT_EQ(states[3], State::retrying(5, "port in use\nsecond line"));
  EXPECT_EQ(states[4], State::gave_up("port in use\nsecond line", 5));
  EXPECT_EQ(states[6], State::gave_up("port in use\nsecond line", 5));
  // A restart that never succeeded adds nothing to the revival count.
  EXPECT_EQ(supervisor->restart_count(), 0u);

  // The proxy comes back (a Retry from the window, say): quiet again, count reset.
  probes.set(true, true);
  clock.wake();
  EXPECT_EQ(*clock.next_sleep(), 10s);
  EXPECT_EQ(supervisor->state(), State::quiet());
  EXPECT_EQ(supervisor->restart_failures(), 0u);
}

TEST_F(SupervisorTest, KeepsTurningTheLeftSettingOffUntilItHolds) {
  persist_protection_flag(true);
  runner.script = [](const AgentCommand&) { return Result<void>(Error("port in use")); };
  // The clear of the desktop setting fails for now, so giving up has to try it again later.
  clear_answer = Error("gsettings set mode failed: refused");
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  log::set_filter("info");
  log::set_line_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  auto count_lines = [&](std::string_view part) {
    std::lock_guard lock(lines_mutex);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(part) != line.npos; });
  };
  start();
  std::vector<int> clears;
  for (int pass = 0; pass < 9; ++pass) {
    clock.next_sleep();
    // The desktop tool works again from the seventh pass on (the supervisor sleeps meanwhile).
    if (pass == 6) clear_answer = true;
    clock.wake();
    clock.next_sleep();
    clears.push_back(clear_calls.load());
  }
  log::set_line_sink({});
  // Given up at the fifth pass; the turn-off is tried at each given-up pass until it holds.
  EXPECT_EQ(clears, (std::vector<int>{0, 0, 0, 0, 1, 2, 3, 3, 3}));
  EXPECT_EQ(runner.calls().size(), 5u);
  // The failure error is logged once even though the clear failed twice, and the refusal text
  // appears only in it.
  EXPECT_EQ(count_lines("ERROR qvnimbrel_shell::supervisor: the desktop proxy setting names this "
                        "user's PAC address, which no agent of this user serves, and turning it "
                        "off failed"),
            1);
  EXPECT_EQ(count_lines("refused"), 1);
  EXPECT_EQ(count_lines("WARN qvnimbrel_shell::supervisor: the desktop proxy setting, which named "
                        "this user's PAC address while no agent of this user served it, was "
                        "turned off (CA trust left in place)"),
            1);
  EXPECT_EQ(supervisor->state(), State::gave_up("port in use", 5));
}

TEST_F(SupervisorTest, StopsTryingOnceTheSettingNoLongerNamesTheAddress) {
  persist_protection_flag(true);
  runner.script = [](const AgentCommand&) { return Result<void>(Error("port in use")); };
  clear_answer = Error("gsettings set mode failed: refused");
  start();
  for (int pass = 0; pass < 8; ++pass) {
    clock.next_sleep();
    // Someone else turned the setting off (or this user's PAC server came back).
    if (pass == 6) clear_answer = false;
    clock.wake();
  }
  clock.next_sleep();
  // Failed at the fifth and sixth passes, found nothing to turn off at the seventh.
  EXPECT_EQ(clear_calls.load(), 3);
}

TEST_F(SupervisorTest, RestartSucceedsAndCountsARevival) {
  persist_protection_flag(true);
  // The runner brings the proxy up before it reports success, so the pass sees a live proxy
  // afterwards.
  runner.script = [this](const AgentCommand&) {
    probes.set(true, true);
    return Result<void>();
  };
  start();
  clock.next_sleep();
  clock.wake();
  EXPECT_EQ(*clock.next_sleep(), 10s);
  // A restart runs the agent with "start --yes", counts one revival and leaves the supervisor
  // quiet.
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"start", "--yes"}}));
  EXPECT_EQ(supervisor->restart_count(), 1u);
  EXPECT_EQ(supervisor->state(), State::quiet());
}

TEST_F(SupervisorTest, QuietWhenOffOrAChangeIsInFlight) {
  start();
  clock.next_sleep();
  clock.wake();  // no switch file
  EXPECT_EQ(*clock.next_sleep(), 10s);
  persist_protection_flag(true);
  {
    // While a change is held open, a pass with the switch on still does nothing.
    auto change = protection->begin_change();
    clock.wake();
    EXPECT_EQ(*clock.next_sleep(), 10s);
  }
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(supervisor->state(), State::quiet());
}

TEST_F(SupervisorTest, RechecksUnderTheLane) {
  persist_protection_flag(true);
  // Someone holds the lane: the supervisor decides to restart and waits for it.
  auto held = protection->lane().acquire({});
  auto pass = std::async(std::launch::async, [&] { return supervisor->pass({}); });
  while (protection->lane().waiting() != 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(supervisor->state(), State::retrying(1));
  // Meanwhile protection was turned off.
  persist_protection_flag(false);
  held.reset();
  // Once the lane is free the pass finds protection off, runs no agent and returns the quiet 10s
  // pause.
  EXPECT_EQ(pass.get(), 10s);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(supervisor->state(), State::quiet());
}

// The user turns protection off while the supervisor's restart is still running its agent:
// the restart gives way at once, counts as no failure, and the turn-off gets the lane.
TEST_F(SupervisorTest, ARestartGivesWayToAChangeAskedMeanwhile) {
  persist_protection_flag(true);
  RecordingHost host;
  // The gate keeps the restart's agent running until the test opens it, so the turn-off arrives
  // mid-restart.
  runner.close_gate();
  auto pass = std::async(std::launch::async, [&] { return supervisor->pass({}); });
  runner.wait_running(1);
  auto off = std::async(std::launch::async, [&] { return protection->apply(host, false, {}); });
  // The pass must return within 10s while its agent is still held at the gate; the failure count
  // is read before the gate opens.
  const bool gave_way = pass.wait_for(10s) == std::future_status::ready;
  const std::uint32_t failures = supervisor->restart_failures();
  runner.open_gate();
  ASSERT_TRUE(gave_way) << "the restart held the lane";
  EXPECT_EQ(failures, 0u);
  EXPECT_TRUE(off.get().ok());
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"start", "--yes"}, {"stop"}}));
  EXPECT_EQ(read_protection_flag().kind, ProtectionFlag::Kind::off);
  // A further pass with protection off stays quiet and starts no agent.
  supervisor->pass({});
  EXPECT_EQ(supervisor->state(), State::quiet());
  EXPECT_EQ(runner.calls().size(), 2u);
}

// Re-arming starts its task only when the switch file reads on: a missing file, an unparsable "[]"
// and an off flag all start nothing.
TEST(Rearm, ByTheSwitchFile) {
  TempHome home;
  FakeProbes probes;
  FakeRunner runner;
  FakeAutostart autostart;
  ProtectionSeams seams;
  seams.probes = &probes;
  seams.runner = &runner;
  seams.autostart = &autostart;
  SystemClock clock;
  Runtime runtime(clock);
  ProtectionSwitch protection(runtime, seams);
  int started = 0;
  TaskStarter starter = [&](std::string name, std::function<void(std::stop_token)> body) {
    ++started;
    // The starter runs the body at once on this thread, so the restart has finished by the time
    // rearm_from_flag returns.
    body({});
    return true;
  };
  rearm_from_flag(protection, starter);  // missing
  std::filesystem::create_directories(home.state());
  std::ofstream(home.state() / "protection.json") << "[]";
  rearm_from_flag(protection, starter);  // unreadable
  persist_protection_flag(false);
  rearm_from_flag(protection, starter);
  EXPECT_EQ(started, 0);
  persist_protection_flag(true);
  rearm_from_flag(protection, starter);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"start", "--yes"}}));
  // No transition is left counted as in flight, and autostart is not touched.
  EXPECT_EQ(protection.transitions_in_flight().load(), 0u);
  EXPECT_TRUE(autostart.calls.empty());
}

TEST(Rearm, DoesNotUndoATurnOffQueuedAheadOfIt) {
  SwitchFixture fixture;
  auto& runner = fixture.runner;
  auto& protection = *fixture.protection;
  persist_protection_flag(true);
  // The user's turn-off holds the lane while its agent runs; the launch re-arm queues behind.
  RecordingHost host;
  runner.close_gate();
  auto off = std::async(std::launch::async, [&] { return protection.apply(host, false, {}); });
  runner.wait_running(1);
  // The launch re-arm queues behind the turn-off, which holds the lane while its gated agent runs.
  auto rearm = std::async(std::launch::async, [&] { rearm_on_launch(protection, {}); });
  while (protection.lane().waiting() != 1) std::this_thread::sleep_for(1ms);
  runner.open_gate();
  EXPECT_TRUE(off.get());
  rearm.get();
  // Only "stop" ran: the re-arm, once it got the lane, saw the switch already off and started
  // nothing.
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"stop"}}));
  EXPECT_FALSE(protection.switch_on());
}

}  // namespace
}  // namespace qvn::desktop
