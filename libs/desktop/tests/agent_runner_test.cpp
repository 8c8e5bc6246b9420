#include "qvnimbrel/desktop/agent_runner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "protection_fakes.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/process.hpp"

namespace qvn::desktop {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

const std::string kFake = std::string(QVN_SOURCE_DIR) + "/tests/support/fake_agent.py";

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool pid_gone_or_reaped(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// The fake agent in a throwaway HOME, serving on two free ports.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_port = free_port();
    pac_port = free_port();
    install("/bin/sh");
  }
  void TearDown() override {
    // Stop whatever a test left listening.
    control({{"mode", "ok"}});
    [[maybe_unused]] auto stopped = run(agent_command(false), 5s);
  }

  void install(const std::string& interpreter) {
    ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", kFake, "--install", home.path().string(), interpreter};
    spec.env = current_environment();
    auto done = run_process(spec);
    ASSERT_TRUE(done.ok() && done->success());
  }

  void control(const Json& settings) {
    Json value = settings;
    value["proxy_port"] = proxy_port;
    value["pac_port"] = pac_port;
    value["uid"] = 4242;
    std::filesystem::create_directories(home.path() / "fake-agent");
    std::ofstream(home.path() / "fake-agent/control.json") << value.dump();
  }

  Result<void> run(AgentCommand command, std::chrono::seconds bound, std::stop_token stop = {},
                   std::function<std::chrono::steady_clock::time_point()> now = {}) {
    command.bound = bound;
    AgentRunOptions options;
    if (now) options.now = std::move(now);
    options.locate = [this]() -> Result<std::filesystem::path> {
      return home.path() / "qvnimbrel";
    };
    options.probe = [this] {
      const bool up = intercept::port_accepts(proxy_port, 400ms);
      if (on_probe) on_probe(up);
      return up;
    };
    options.start_task = runtime.task_starter();
    options.runs = &runs;
    return run_agent_until_state(command, std::move(stop), options);
  }

  // Waits until `count` calls have logged `event`; false after 30 s.
  bool wait_for_calls(std::size_t count, const std::string& event = "begin") {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (calls(event).size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<Json> calls(const std::string& event = "begin") {
    std::vector<Json> out;
    std::ifstream log(home.path() / "fake-agent/calls.jsonl");
    for (std::string line; std::getline(log, line);) {
      auto parsed = read_json(line);
      if (parsed.ok() && parsed->value["event"] == event) out.push_back(parsed->value);
    }
    return out;
  }

  TempHome home;
  // Called with every answer of the runner's probe.
  std::function<void(bool)> on_probe;
  std::uint16_t proxy_port = 0;
  std::uint16_t pac_port = 0;
  SystemClock clock;
  Runtime runtime{clock};
  AgentRuns runs;
};

TEST_F(RunnerTest, StartAndStopReachTheirStatesWithACleanChild) {
  control({{"mode", "ok"}});
  ASSERT_TRUE(run(agent_command(true), 10s).ok());
  EXPECT_TRUE(intercept::port_accepts(proxy_port, 400ms));
  ASSERT_TRUE(run(agent_command(false), 10s).ok());
  EXPECT_FALSE(intercept::port_accepts(proxy_port, 400ms));

  auto begun = calls();
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(begun[0]["argv"], Json({"start", "--yes"}));
  EXPECT_EQ(begun[1]["argv"], Json({"stop"}));
  for (const auto& call : begun) {
    EXPECT_EQ(call["stdin_eof"], true);
    EXPECT_EQ(call["stdout"], "/dev/null");
    EXPECT_EQ(call["fds"], Json({0, 1, 2}));
    EXPECT_EQ(call["sigpipe_ignored"], false);
  }
  // Both agents are reaped by the runner's reaper.
  for (const auto& call : begun) {
    int pid = call["pid"].get<int>();
    for (int i = 0; i < 40 && !pid_gone_or_reaped(pid); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pid_gone_or_reaped(pid)) << pid;
  }
}

// A start that finds the proxy listening succeeds at once while its agent still runs; the
// stop that follows must not start before that agent has ended, or the late start would act
// after it.
TEST_F(RunnerTest, TheNextAgentStartsAfterThePreviousOneEnded) {
  control({{"mode", "ok"}});
  ASSERT_TRUE(run(agent_command(true), 10s).ok());
  // The next start's agent waits for the release file, then takes a second more.
  const auto release = home.path() / "release";
  control({{"mode", "ok"}, {"hold", release.string()}, {"slow", 1}});
  ASSERT_TRUE(run(agent_command(true), 10s).ok());
  EXPECT_EQ(calls("end").size(), 1u);  // it succeeded while its agent still runs
  std::ofstream(release).put('\n');
  ASSERT_TRUE(run(agent_command(false), 10s).ok());

  auto begun = calls();
  auto ended = calls("end");
  ASSERT_EQ(begun.size(), 3u);
  ASSERT_GE(ended.size(), 2u);
  EXPECT_EQ(begun[2]["argv"], Json({"stop"}));
  EXPECT_EQ(ended[1]["argv"], Json({"start", "--yes"}));
  EXPECT_LE(ended[1]["time"].get<double>(), begun[2]["time"].get<double>());
}

TEST_F(RunnerTest, FailureTexts) {
  struct Case {
    Json control;
    std::string text;
  };
  const auto release = home.path() / "release";
  const Case cases[] = {
      {{{"mode", "fail"}, {"stderr", "warning: a\nerror: no API key saved\n"}},
       "warning: a\nerror: no API key saved"},
      {{{"mode", "fail"}, {"stderr", " \n"}, {"exit", 3}}, "qvnimbrel start --yes failed (exit 3)"},
      {{{"mode", "bad_utf8"}}, "error: bad \uFFFD\uFFFD bytes"},
      {{{"mode", "split_utf8"}}, "error: caf\u00E9 \uFFFD \u20AC and \uFFFD"},
      // Still running at the bound: not a word from the agent, or its warnings.
      {{{"mode", "noop"}, {"hold", release.string()}}, "protection did not turn on within 2s"},
      // Ended by a signal: what it began may still finish, so only the bound ends the wait.
      {{{"mode", "signal"}}, "protection did not turn on within 2s"},
  };
  // The runs that end at their bound measure it on a clock twenty times as fast as the real
  // one; the others on the real clock, so the agent's failure comes well before the bound.
  const auto fast = [start = std::chrono::steady_clock::now()] {
    return start + (std::chrono::steady_clock::now() - start) * 20;
  };
  for (const auto& c : cases) {
    control(c.control);
    const bool times_out = c.text.find("within") != std::string::npos;
    const auto clock = times_out ? std::function<std::chrono::steady_clock::time_point()>(fast)
                                 : std::chrono::steady_clock::now;
    auto began = clock();
    auto outcome = run(agent_command(true), 2s, {}, clock);
    ASSERT_FALSE(outcome.ok()) << c.control.dump();
    EXPECT_EQ(outcome.error().message, c.text) << c.control.dump();
    if (times_out) {
      EXPECT_GE(clock() - began, 2s) << c.control.dump();
    }
    if (c.control.contains("hold")) std::ofstream(release).put('\n');  // the agent ends
  }
}

// An agent still running at its bound is ended, not left to act after the run gave up.
TEST_F(RunnerTest, AnAgentStillRunningAtTheBoundIsEnded) {
  control({{"mode", "noop"}, {"hold", (home.path() / "never").string()}});
  // A clock that stands still until the agent has recorded its start, then runs twenty times
  // as fast as the real one: the bound passes only once the agent is there to be ended.
  struct Clock {
    std::mutex mutex;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> agent_seen;
  };
  auto state = std::make_shared<Clock>();
  const auto fast = [this, state] {
    std::lock_guard lock(state->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!state->agent_seen) {
      if (calls().empty()) return state->start;
      state->agent_seen = now;
    }
    return state->start + (now - *state->agent_seen) * 20;
  };
  auto outcome = run(agent_command(true), 2s, {}, fast);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "protection did not turn on within 2s");
  ASSERT_TRUE(wait_for_calls(1));
  const int pid = calls().at(0)["pid"].get<int>();
  const auto gone = [pid] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); };
  for (int i = 0; i < 300 && !gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "the agent " << pid << " still runs";
}

// An agent that exited 0 has done all it will: a port that is not in the wanted state a
// moment later (a proxy that died right after its start, a stop that left the proxy running)
// fails the run at once instead of at its bound, and the next run goes ahead.
TEST_F(RunnerTest, AnAgentThatEndedCleanlyEndsTheWaitWhenThePortDidNotFollow) {
  const std::string died =
      "the proxy stopped right after it started: qvnimbrel start --yes ended, but the proxy is "
      "not listening";
  struct Case {
    bool running_before;  // a proxy listens before the run
    Json control;
    bool enabled;
    std::string text;
  };
  const Case cases[] = {
      {false, {{"mode", "proxy_dies"}}, true, died},
      {false,
       {{"mode", "noop"}, {"stderr", "warning: no desktop proxy settings\n"}},
       true,
       died + "\nwarning: no desktop proxy settings"},
      {true,
       {{"mode", "ok"}, {"stop_mode", "noop"}},
       false,
       "the proxy is still running: qvnimbrel stop ended, but the proxy still accepts "
       "connections"},
  };
  for (const auto& c : cases) {
    control({{"mode", "ok"}});
    ASSERT_TRUE(run(agent_command(c.running_before), 10s).ok()) << c.control.dump();
    control(c.control);
    const auto began = std::chrono::steady_clock::now();
    auto outcome = run(agent_command(c.enabled), c.enabled ? 90s : 30s);
    ASSERT_FALSE(outcome.ok()) << c.control.dump();
    EXPECT_EQ(outcome.error().message, c.text) << c.control.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << c.control.dump();
    // The protection change that follows is not held up.
    control({{"mode", "ok"}});
    EXPECT_TRUE(run(agent_command(!c.enabled), 10s).ok()) << c.control.dump();
  }
}

// Off is reached when `stop` exits 0, not when the port closes: the proxy goes before `stop`
// clears the desktop proxy setting, and a `stop` that cannot clear it fails. Each failing
// stop here holds its exit until the runner's probe has found the port closed.
TEST_F(RunnerTest, AnOffWhoseStopFailsIsAFailureThoughThePortClosed) {
  const auto seen_closed = home.path() / "port-seen-closed";
  on_probe = [seen_closed](bool up) {  // a copy: the fixture's tear-down probes too
    if (!up) std::ofstream(seen_closed).put('\n');
  };
  const std::string why =
      "error: could not clear the desktop proxy setting: gsettings --version failed: dconf: no "
      "session bus";
  struct Case {
    Json control;
    std::string text;
  };
  const Case cases[] = {
      {{{"stop_mode", "fail"}, {"stop_hold", seen_closed.string()}, {"stop_stderr", why + "\n"}},
       why},
      {{{"stop_mode", "fail"},
        {"stop_hold", seen_closed.string()},
        {"stop_stderr", ""},
        {"stop_exit", 3}},
       "qvnimbrel stop failed (exit 3)"},
      {{{"stop_mode", "signal"}}, "qvnimbrel stop was ended by signal 9"},
  };
  for (const auto& c : cases) {
    control({{"mode", "ok"}});
    ASSERT_TRUE(run(agent_command(true), 10s).ok()) << c.control.dump();
    std::filesystem::remove(seen_closed);
    control(c.control);
    auto outcome = run(agent_command(false), 30s);
    ASSERT_FALSE(outcome.ok()) << c.control.dump();
    EXPECT_EQ(outcome.error().message, c.text) << c.control.dump();
    EXPECT_FALSE(intercept::port_accepts(proxy_port, 400ms)) << c.control.dump();
  }
}

TEST_F(RunnerTest, LargeErrorOutputKeepsItsLast64KiB) {
  control({{"mode", "big_stderr"}});
  auto outcome = run(agent_command(true), 10s);
  ASSERT_FALSE(outcome.ok());
  EXPECT_LE(outcome.error().message.size(), 64u * 1024);
  EXPECT_GE(outcome.error().message.size(), 60u * 1024);
  EXPECT_EQ(outcome.error().message.substr(outcome.error().message.size() - 5), "xxxxx");
}

TEST_F(RunnerTest, MissingAgentOrInterpreter) {
  AgentRunOptions options;
  options.locate = []() -> Result<std::filesystem::path> { return Error::os(ENOENT); };
  auto outcome = run_agent_until_state(agent_command(true), {}, options);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "could not locate the qvnimbrel sidecar: No such file or directory (os error 2)");

  install("/nonexistent/sh");
  outcome = run(agent_command(false), 2s);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "could not run qvnimbrel stop: No such file or directory (os error 2)");
}

// How promptly is measured by bench/desktop_bench.cpp; a stop that did not end the wait
// would end it at the bound, with the bound's text.
TEST_F(RunnerTest, StopEndsTheWaitPromptly) {
  // The agent goes on until the release file is there.
  const auto release = home.path() / "release";
  control({{"mode", "noop"}, {"hold", release.string()}});
  std::stop_source stop;
  std::thread stopper([&] {
    // Once the agent runs and so the runner waits for the port.
    wait_for_calls(1);
    stop.request_stop();
  });
  auto outcome = run(agent_command(true), 90s, stop.get_token());
  stopper.join();
  std::ofstream(release).put('\n');
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, kAgentRunAbandoned);
}

TEST_F(RunnerTest, AnAbandonedRunStartsNoAgent) {
  control({{"mode", "ok"}});
  // The last change's agent has ended, so nothing holds the abandoned run back.
  ASSERT_TRUE(run(agent_command(false), 10s).ok());
  ASSERT_TRUE(wait_for_calls(1, "end"));
  // And the reaper has seen it end.
  const int pid = calls().at(0)["pid"].get<int>();
  for (int i = 0; i < 3000 && !pid_gone_or_reaped(pid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pid_gone_or_reaped(pid));
  std::stop_source abandoned;
  abandoned.request_stop();
  auto outcome = run(agent_command(true), 10s, abandoned.get_token());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, kAgentRunAbandoned);
  // A run after it waits for the last agent started to end, so an agent the abandoned run
  // had started would come before this run's in the calls.
  ASSERT_TRUE(run(agent_command(false), 10s).ok());
  ASSERT_TRUE(wait_for_calls(2, "end"));
  auto begun = calls();
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(begun[1]["argv"], Json({"stop"}));
}

TEST(AgentCommands, OnAndOff) {
  auto on = agent_command(true);
  EXPECT_EQ(on.args, (std::vector<std::string>{"start", "--yes"}));
  EXPECT_EQ(on.bound, 90s);
  EXPECT_TRUE(on.wanted);
  auto off = agent_command(false);
  EXPECT_EQ(off.args, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(off.bound, 30s);
  EXPECT_FALSE(off.wanted);
}

}  // namespace
}  // namespace qvn::desktop
