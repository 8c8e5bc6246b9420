#include "qvnimbrel/desktop/agent_runner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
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

  Result<void> run(AgentCommand command, std::chrono::seconds bound, std::stop_token stop = {}) {
    command.bound = bound;
    AgentRunOptions options;
    options.locate = [this]() -> Result<std::filesystem::path> {
      return home.path() / "qvnimbrel";
    };
    options.probe = [this] { return intercept::port_accepts(proxy_port, 400ms); };
    return run_agent_until_state(command, std::move(stop), options);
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
  std::uint16_t proxy_port = 0;
  std::uint16_t pac_port = 0;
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
  control({{"mode", "ok"}, {"slow", 1}});
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(agent_command(true), 10s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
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
  const Case cases[] = {
      {{{"mode", "fail"}, {"stderr", "warning: a\nerror: no API key saved\n"}},
       "warning: a\nerror: no API key saved"},
      {{{"mode", "fail"}, {"stderr", " \n"}, {"exit", 3}}, "qvnimbrel start --yes failed (exit 3)"},
      {{{"mode", "bad_utf8"}}, "error: bad \uFFFD\uFFFD bytes"},
      {{{"mode", "split_utf8"}}, "error: caf\u00E9 \uFFFD \u20AC and \uFFFD"},
      {{{"mode", "noop"}}, "protection did not turn on within 2s"},
      {{{"mode", "signal"}}, "protection did not turn on within 2s"},
  };
  for (const auto& c : cases) {
    control(c.control);
    auto began = std::chrono::steady_clock::now();
    auto outcome = run(agent_command(true), 2s);
    ASSERT_FALSE(outcome.ok()) << c.control.dump();
    EXPECT_EQ(outcome.error().message, c.text) << c.control.dump();
    if (c.text.find("within") != std::string::npos) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 2s) << c.control.dump();
    }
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

TEST_F(RunnerTest, StopEndsTheWaitPromptly) {
  control({{"mode", "noop"}});
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto began = std::chrono::steady_clock::now();
  auto outcome = run(agent_command(true), 90s, stop.get_token());
  stopper.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, kAgentRunAbandoned);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1200ms);
}

TEST_F(RunnerTest, AnAbandonedRunStartsNoAgent) {
  control({{"mode", "ok"}});
  // The last change's agent has ended, so nothing holds the abandoned run back.
  ASSERT_TRUE(run(agent_command(false), 10s).ok());
  for (int i = 0; i < 200 && calls("end").empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(calls("end").size(), 1u);
  std::this_thread::sleep_for(300ms);  // and the reaper has seen it end
  std::stop_source abandoned;
  abandoned.request_stop();
  auto outcome = run(agent_command(true), 10s, abandoned.get_token());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, kAgentRunAbandoned);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls().size(), 1u);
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
