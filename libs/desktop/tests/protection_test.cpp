/*
 * Tests the protection flag file, the build-tree check that keeps autostart off for development
 * builds, and the two pieces that order changes: the in-flight counter and the lane. It then
 * drives ProtectionSwitch.apply over fake probes, runner and autostart and a recording host.
 * FakeRunner records each agent's arguments and can hold a run at its gate, which lets the race
 * tests keep one change hanging while a newer one arrives. Requests carry a change handle from
 * begin_change and a request time, and the time, not thread order, decides which request wins.
 */
#include "qvnimbrel/desktop/protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "protection_fakes.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"

namespace qvn::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Kind = ProtectionFlag::Kind;

// An object whose x member is depth-1 nested empty arrays, so the text nests depth levels;
// nested(128) is one object around 127 arrays. depth must be at least 1.
std::string nested(std::size_t depth) {
  return "{\"enabled\":true,\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

TEST(ProtectionFlagReader, ReadsOnlyAnObjectWithABooleanEnabled) {
  struct Case {
    std::string bytes;
    Kind kind;
    std::string why;  // a prefix of the reason
  };
  // A byte-order mark, surrounding whitespace and extra members are accepted. Trailing text, a
  // second value or empty input is unreadable. A non-boolean or absent enabled gives the shape
  // reason. Nesting of 128 levels parses, while 129 fails.
  const Case cases[] = {
      {R"({"enabled":true})", Kind::on, ""},
      {R"({"enabled":false})", Kind::off, ""},
      {"\xEF\xBB\xBF{\"enabled\":true}", Kind::on, ""},
      {" \n{\"enabled\" : false, \"other\": [1]}\n ", Kind::off, ""},
      {"", Kind::unreadable, ""},
      {"[]", Kind::unreadable, "no boolean `enabled` field"},
      {R"({"enabled":"true"})", Kind::unreadable, "no boolean `enabled` field"},
      {R"({"enabled":null})", Kind::unreadable, "no boolean `enabled` field"},
      {R"({"other":true})", Kind::unreadable, "no boolean `enabled` field"},
      {R"({"enabled":true} x)", Kind::unreadable, ""},
      {R"({"enabled":true}{})", Kind::unreadable, ""},
      {nested(128), Kind::on, ""},
      {nested(129), Kind::unreadable, ""},
  };
  for (const auto& c : cases) {
    auto flag = parse_protection_flag(c.bytes);
    EXPECT_EQ(flag.kind, c.kind) << c.bytes.substr(0, 40);
    // Only shape failures have their whole reason compared; parse-error reasons are checked by the
    // next test.
    if (!c.why.empty()) {
      EXPECT_EQ(flag.why, c.why) << c.bytes;
    }
  }
}

TEST(ProtectionFlagReader, ParseErrorsEndWithLineAndColumn) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "1"}, {"{\n  \"enabled\": tru\n}", "[23]"}, {nested(129), "1"}, {"{} x", "1"}};
  for (const auto& [bytes, line] : cases) {
    auto why = parse_protection_flag(bytes).why;
    EXPECT_TRUE(std::regex_search(why, std::regex(". at line " + line + " column [0-9]+$"))) << why;
    EXPECT_EQ(why.find("parse error"), std::string::npos) << why;
  }
}

TEST(ProtectionFlagReader, MissingAndUnreadableFiles) {
  TempHome home;
  EXPECT_EQ(read_protection_flag().kind, Kind::missing);
  // A directory at the flag's path counts as unreadable, not missing, and its reason contains os
  // error.
  std::filesystem::create_directories(config::protection_path());  // a directory
  auto flag = read_protection_flag();
  EXPECT_EQ(flag.kind, Kind::unreadable);
  EXPECT_NE(flag.why.find("os error"), std::string::npos) << flag.why;
}

TEST(ProtectionFlagWriter, WritesExactBytesAndMakesThePrivateStateDirectory) {
  TempHome home;
  ::umask(022);
  // Under umask 022 a default directory would get 0755, so the expected 0700 shows the mode is set
  // explicitly. The flag holds exactly the JSON bytes, with no newline.
  persist_protection_flag(true);
  EXPECT_EQ(*read_file(config::protection_path()), R"({"enabled":true})");
  struct stat st {};
  ASSERT_EQ(::stat(home.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing directory keeps its mode.
  ::chmod(home.state().c_str(), 0750);
  persist_protection_flag(false);
  EXPECT_EQ(*read_file(config::protection_path()), R"({"enabled":false})");
  ASSERT_EQ(::stat(home.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// Only the fixed places of a build count: the executable's own folder and its parent,
// holding a regular CMakeCache.txt of this user's. A cache further up (/tmp, a home folder
// above ~/.local/bin) or one someone else owns must not stop autostart.
TEST(BuildTree, OnlyTheBuildsOwnFoldersCount) {
  TempHome home;
  auto root = home.path();
  auto cache = [&](const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "CMakeCache.txt") << "x";
    return dir / "CMakeCache.txt";
  };
  // cm/build holds a regular cache file, so an executable in cm/build or in cm/build/bin counts;
  // plain has no cache at all.
  cache(root / "cm/build");
  std::filesystem::create_directories(root / "cm/build/bin");
  std::filesystem::create_directories(root / "plain/bin");
  // A cache high above the program: /tmp over an image mounted at /tmp/.mount_x/usr/bin.
  cache(root / "up");
  std::filesystem::create_directories(root / "up/.mount_x/usr/bin");
  std::filesystem::create_directories(root / "up/.local/bin");
  // A directory named CMakeCache.txt and a symlink to a real cache both fail to count: the cache
  // must be a regular file.
  std::filesystem::create_directories(root / "dir/bin/CMakeCache.txt");
  std::filesystem::create_directories(root / "link/bin");
  std::filesystem::create_symlink(root / "cm/build/CMakeCache.txt", root / "link/CMakeCache.txt");
  auto foreign = cache(root / "foreign");
  std::filesystem::create_directories(root / "foreign/bin");
  // Only root can hand a file to another user; elsewhere that row is left out.
  bool handed_over = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    std::filesystem::path exe;
    bool from_tree;
  };
  // The first rows name paths that need not exist. An executable directly in target/debug or
  // target/release counts, while another folder under target, debug without target, a bare name or
  // one at the root does not. An executable three folders below cm/build/bin is too far from the
  // cache.
  const Case cases[] = {
      {"/home/u/proj/target/debug/qvnimbrel-shell", true},
      {"/home/u/proj/target/release/qvnimbrel-shell", true},
      {"/home/u/proj/target/other/qvnimbrel-shell", false},
      {"/home/u/proj/debug/qvnimbrel-shell", false},
      {"qvnimbrel-shell", false},
      {"/qvnimbrel-shell", false},
      {root / "cm/build/bin/qvshell-probe", true},
      {root / "cm/build/qvshell-probe", true},
      {root / "plain/bin/qvshell-probe", false},
      {root / "up/.mount_x/usr/bin/qvnimbrel-shell", false},
      {root / "up/.local/bin/qvnimbrel-shell", false},
      {root / "cm/build/bin/test-shell/deeper/qvnimbrel-shell", false},
      {root / "dir/bin/qvshell-probe", false},
      {root / "link/bin/qvshell-probe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(running_from_build_tree(c.exe), c.from_tree) << c.exe;
  if (handed_over) {
    EXPECT_FALSE(running_from_build_tree(root / "foreign/bin/qvshell-probe"));
  }
}

TEST(ChangeInFlight, LowersTheCountExactlyOnce) {
  std::atomic<std::uint64_t> counter{0};
  {
    // Each ChangeInFlight raises the counter when made. Two threads releasing a at once lower it
    // only once, and after both leave scope it is 0, so a's destructor does not lower it again.
    ChangeInFlight a(counter);
    ChangeInFlight b(counter);
    EXPECT_EQ(counter.load(), 2u);
    std::thread t([&] { a.release(); });
    a.release();
    t.join();
    EXPECT_EQ(counter.load(), 1u);
  }
  EXPECT_EQ(counter.load(), 0u);
}

TEST(ProtectionLane, WaitersGetTheLaneInArrivalOrderAndMayLeave) {
  ProtectionLane lane;
  std::mutex mutex;
  std::vector<int> order;
  // The main thread holds the lane while four waiters queue. Each is started only once the
  // previous one counts as waiting, so arrival order is 0 to 3.
  auto first = lane.acquire({});
  ASSERT_TRUE(first);
  std::stop_source leaver;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto held = lane.acquire(i == 2 ? leaver.get_token() : std::stop_token());
      std::lock_guard lock(mutex);
      order.push_back(held ? i : -i);
    });
    while (lane.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // Waiter 2 leaves with an empty handle, recorded as -2, and waiting drops to 3. Releasing the
  // first holder then passes the lane to 0, 1 and 3 in turn, each giving it up as its thread ends.
  leaver.request_stop();
  // The leaver records its leaving after acquire returns: wait for that record too.
  auto left = [&] {
    std::lock_guard lock(mutex);
    return !order.empty();
  };
  while (lane.waiting() != 3 || !left()) std::this_thread::sleep_for(1ms);
  first.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{-2, 0, 1, 3}));
}

// A waiter told to stop before it asks never gets the lane, even a free one, and leaves
// it free for the next.
TEST(ProtectionLane, AStoppedWaiterNeverGetsTheLane) {
  ProtectionLane lane;
  std::stop_source stopped;
  stopped.request_stop();
  // Already stopped: refused at once, never counted as waiting, and the lane stays free.
  EXPECT_FALSE(lane.acquire(stopped.get_token()));
  EXPECT_EQ(lane.waiting(), 0u);
  EXPECT_TRUE(lane.acquire({}));
}

class SwitchTest : public ::testing::Test {
 protected:
  // from_build_tree is read through this at every call, so a test can flip it between applies;
  // device settings are fixed for all tests.
  ProtectionSeams seams() {
    ProtectionSeams s;
    s.probes = &probes;
    s.runner = &runner;
    s.autostart = &autostart;
    s.from_build_tree = [this] { return from_build_tree; };
    s.device_settings = [] { return DeviceSettings{true, false}; };
    return s;
  }

  SystemClock clock;
  Runtime runtime{clock};
  TempHome home;
  FakeProbes probes;
  FakeRunner runner;
  FakeAutostart autostart;
  RecordingHost host;
  bool from_build_tree = false;
};

TEST_F(SwitchTest, SuccessRecordsTheChoiceRegistersAutostartAndRefreshesTheTray) {
  ProtectionSwitch protection(runtime, seams());
  // Probes follow what each run wanted, so after start the proxy and PAC ports look up.
  runner.script = [&](const AgentCommand& command) {
    probes.set(command.wanted, command.wanted);
    return Result<void>();
  };
  auto resets = protection.intercept_status().resets();
  // A successful turn-on runs start --yes once, resets the interception status once, and writes
  // the on flag. It enables autostart without asking first, refreshes the tray with health 1 and
  // leaves no change in flight.
  ASSERT_TRUE(protection.apply(host, true, {}).ok());
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"start", "--yes"}}));
  EXPECT_EQ(protection.intercept_status().resets(), resets + 1);
  EXPECT_EQ(read_protection_flag().kind, Kind::on);
  EXPECT_EQ(autostart.calls, (std::vector<std::string>{"enable"}));
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"tray 1"}));
  EXPECT_EQ(protection.transitions_in_flight().load(), 0u);
  EXPECT_EQ(protection_status_json(protection.collect_status(host)).dump(),
            R"({"enabled":true,"running":true,"configured":true,"managed_enrolment":false,)"
            R"("starts_at_login":true})");

  autostart.calls.clear();
  // Turning off asks whether an entry exists and removes it only if one does.
  ASSERT_TRUE(protection.apply(host, false, {}).ok());
  EXPECT_EQ(read_protection_flag().kind, Kind::off);
  EXPECT_EQ(autostart.calls, (std::vector<std::string>{"is_enabled", "disable"}));
  // Off again with no entry: asked, not removed.
  autostart.calls.clear();
  ASSERT_TRUE(protection.apply(host, false, {}).ok());
  EXPECT_EQ(autostart.calls, (std::vector<std::string>{"is_enabled"}));
}

TEST_F(SwitchTest, BuildTreeAndAutostartFailuresDoNotChangeTheResult) {
  ProtectionSwitch protection(runtime, seams());
  // A build-tree run leaves autostart untouched, and a failing enable is tried but does not turn
  // the result into an error.
  from_build_tree = true;
  ASSERT_TRUE(protection.apply(host, true, {}).ok());
  EXPECT_TRUE(autostart.calls.empty());
  from_build_tree = false;
  autostart.fail_enable = true;
  ASSERT_TRUE(protection.apply(host, true, {}).ok());
  EXPECT_EQ(autostart.calls, (std::vector<std::string>{"enable"}));
}

TEST_F(SwitchTest, FailureIsPassedOnAndRecordsNothing) {
  ProtectionSwitch protection(runtime, seams());
  // The agent's error text comes back unchanged. The interception status is still reset, but no
  // flag, autostart or tray change follows, and the wanted state stays unknown.
  runner.script = [](const AgentCommand&) { return Result<void>(Error("error: no API key")); };
  auto resets = protection.intercept_status().resets();
  auto outcome = protection.apply(host, true, {});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "error: no API key");
  EXPECT_EQ(protection.intercept_status().resets(), resets + 1);
  EXPECT_EQ(read_protection_flag().kind, Kind::missing);
  EXPECT_TRUE(autostart.calls.empty());
  EXPECT_TRUE(host.lines().empty());
  EXPECT_EQ(protection.desired(), DesiredState::unknown);
}

TEST_F(SwitchTest, AChangeAbandonedBeforeItBeginsRunsNoAgentAndRecordsNothing) {
  ProtectionSwitch protection(runtime, seams());
  std::stop_source abandoned;
  abandoned.request_stop();
  // FakeRunner records every call it gets, so the empty list shows apply stopped before entering
  // the runner.
  auto outcome = protection.apply(host, true, abandoned.get_token());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, kAgentRunAbandoned);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(read_protection_flag().kind, Kind::missing);
  EXPECT_TRUE(autostart.calls.empty());
  EXPECT_TRUE(host.lines().empty());
  EXPECT_EQ(protection.transitions_in_flight().load(), 0u);
}

TEST_F(SwitchTest, AFailedOffWriteStillCountsAsOff) {
  ProtectionSwitch protection(runtime, seams());
  persist_protection_flag(true);
  probes.set(true, true);
  EXPECT_TRUE(protection.switch_on());
  // The state directory becomes something the switch cannot be written into.
  std::filesystem::remove_all(home.state());
  std::ofstream(home.state()) << "not a directory";
  runner.script = [&](const AgentCommand&) {
    probes.set(false, false);
    return Result<void>();
  };
  // Writing the off flag now fails, yet apply succeeds, off is still held as wanted, and a
  // leftover on flag is not counted as on.
  ASSERT_TRUE(protection.apply(host, false, {}).ok());
  EXPECT_EQ(protection.desired(), DesiredState::off);
  EXPECT_FALSE(protection.counts_as_on(ProtectionFlag{Kind::on, {}}));
  EXPECT_EQ(protection.live_health(), Health::off);
}

TEST_F(SwitchTest, TheLastRequestWinsAndOvertakesARunningChange) {
  ProtectionSwitch protection(runtime, seams());
  // With the gate closed, the first change hangs inside its run. wait_running ensures it is there
  // before the second request, timed 2ms later, arrives. The first must return before the gate
  // opens, so the newer request ended its wait.
  runner.close_gate();
  const auto t0 = std::chrono::steady_clock::now();
  // The first change's agent hangs; a newer request overtakes it and is answered at once
  // when its own agent is done.
  auto first = std::async(std::launch::async, [&] {
    return protection.apply(host, true, {}, protection.begin_change(), t0);
  });
  runner.wait_running(1);
  runner.script = [&](const AgentCommand& command) {
    probes.set(command.wanted, command.wanted);
    return Result<void>();
  };
  auto second = std::async(std::launch::async, [&] {
    return protection.apply(host, false, {}, protection.begin_change(), t0 + 2ms);
  });
  EXPECT_TRUE(first.get().ok());  // superseded: a success that changed nothing
  runner.open_gate();
  EXPECT_TRUE(second.get().ok());
  // A request asked before the newest one reaches the switch late: it changes nothing.
  EXPECT_TRUE(protection.apply(host, true, {}, protection.begin_change(), t0 + 1ms).ok());
  // Only two runs are recorded, the first change's start and the winner's stop; the late request
  // ran none.
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"start", "--yes"}, {"stop"}}));
  EXPECT_EQ(read_protection_flag().kind, Kind::off);
  EXPECT_EQ(protection.transitions_in_flight().load(), 0u);
}

TEST_F(SwitchTest, AlternatingRequestsEndInTheLastOne) {
  ProtectionSwitch protection(runtime, seams());
  runner.script = [&](const AgentCommand& command) {
    std::this_thread::sleep_for(1ms);
    probes.set(command.wanted, command.wanted);
    return Result<void>();
  };
  for (int round = 0; round < 10; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<Result<void>>> calls;
    // Threads start in any order; the times of the requests decide.
    for (int i = 0; i < 20; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        return protection.apply(host, i % 2 == 1, {}, protection.begin_change(),
                                t0 + std::chrono::microseconds(i));
      }));
    }
    for (auto& call : calls) EXPECT_TRUE(call.get().ok());
    // Odd requests ask for on and i=19 carries the latest time, so every round must end on before
    // flag and probes are reset.
    EXPECT_EQ(read_protection_flag().kind, Kind::on) << "round " << round;
    EXPECT_TRUE(probes.proxy_listening()) << "round " << round;
    persist_protection_flag(false);
    probes.set(false, false);
  }
}

TEST_F(SwitchTest, AnAbandonedChangeDoesNoLaterStep) {
  ProtectionSwitch protection(runtime, seams());
  runner.close_gate();
  std::stop_source abandon;
  auto change = protection.begin_change();
  auto outcome = std::async(std::launch::async, [&] {
    return protection.apply(host, true, abandon.get_token(), change);
  });
  runner.wait_running(1);
  abandon.request_stop();
  // Releasing the handle brings the in-flight count to 0 while apply may still be returning.
  // Dropping the handle afterwards must not lower it again, and the abandoned change leaves no
  // flag, autostart call or host line.
  change->release();
  EXPECT_EQ(protection.transitions_in_flight().load(), 0u);
  EXPECT_FALSE(outcome.get().ok());
  change.reset();
  EXPECT_EQ(protection.transitions_in_flight().load(), 0u);
  EXPECT_EQ(read_protection_flag().kind, Kind::missing);
  EXPECT_TRUE(autostart.calls.empty());
  EXPECT_TRUE(host.lines().empty());
}

}  // namespace
}  // namespace qvn::desktop
