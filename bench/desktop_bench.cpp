// How soon the shell's agent runner returns, with tests/support/fake_agent.py as the agent
// in a throwaway HOME:
//  - a start that finds the proxy already listening returns at once, while its agent still
//    runs (the probe's first answer, a few milliseconds; never the agent's run time);
//  - a requested stop ends a run that waits for the port within about 650 ms (one event
//    wait of 250 ms and one probe of at most 400 ms), far before its bound.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/desktop/agent_runner.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using qvn::Json;
namespace desktop = qvn::desktop;

const std::string kFake = std::string(QVN_SOURCE_DIR) + "/tests/support/fake_agent.py";

// A loopback listener on a free port, standing for the proxy.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// The fake agent installed in a fresh HOME, which this process's children inherit.
class FakeAgent {
 public:
  FakeAgent() {
    char pattern[] = "/tmp/qvn-desktop-bench-XXXXXX";
    home_ = ::mkdtemp(pattern);
    ::setenv("HOME", home_.c_str(), 1);
    qvn::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", kFake, "--install", home_.string(), "/bin/sh"};
    spec.env = qvn::current_environment();
    auto installed = qvn::run_process(spec);
    ok_ = installed.ok() && installed->success();
    std::filesystem::create_directories(home_ / "fake-agent");
  }
  ~FakeAgent() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  bool ok() const { return ok_; }
  std::filesystem::path path(const std::string& name) const { return home_ / name; }

  void control(Json settings, std::uint16_t proxy_port) {
    settings["proxy_port"] = proxy_port;
    settings["pac_port"] = 1;
    settings["uid"] = 4242;
    std::ofstream(home_ / "fake-agent/control.json") << settings.dump();
  }

  // How many calls have logged `event` so far.
  std::size_t calls(const std::string& event) {
    std::ifstream log(home_ / "fake-agent/calls.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
      auto parsed = qvn::read_json(line);
      if (parsed.ok() && parsed->value["event"] == event) ++count;
    }
    return count;
  }
  void wait_calls(std::size_t count, const std::string& event) {
    const auto deadline = Steady::now() + 30s;
    while (calls(event) < count && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
  }

  qvn::Result<void> run(bool enabled, std::chrono::seconds bound, std::uint16_t proxy_port,
                        std::stop_token stop = {}) {
    desktop::AgentCommand command = desktop::agent_command(enabled);
    command.bound = bound;
    desktop::AgentRunOptions options;
    options.locate = [this]() -> qvn::Result<std::filesystem::path> { return home_ / "qvnimbrel"; };
    options.probe = [proxy_port] { return qvn::intercept::port_accepts(proxy_port, 400ms); };
    options.start_task = runtime_.task_starter();
    options.runs = &runs_;
    return desktop::run_agent_until_state(command, std::move(stop), options);
  }

 private:
  std::filesystem::path home_;
  bool ok_ = false;
  desktop::SystemClock clock_;
  desktop::Runtime runtime_{clock_};
  desktop::AgentRuns runs_;
};

void BM_StartWhileTheProxyListens(benchmark::State& state) {
  FakeAgent agent;
  Listener proxy;
  if (!agent.ok()) return state.SkipWithError("the fake agent could not be installed");
  agent.control({{"mode", "ok"}, {"slow", 0.2}}, proxy.port);
  std::size_t runs = 0;
  for (auto _ : state) {
    // The next run waits for the last one's agent; that wait is not what is measured.
    agent.wait_calls(runs, "end");
    const auto began = Steady::now();
    auto outcome = agent.run(true, 10s, proxy.port);
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - began).count());
    ++runs;
    if (!outcome.ok()) return state.SkipWithError(outcome.error().message.c_str());
  }
  agent.wait_calls(runs, "end");
}
BENCHMARK(BM_StartWhileTheProxyListens)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_StopEndsTheWait(benchmark::State& state) {
  FakeAgent agent;
  Listener unused;
  const std::uint16_t closed_port = unused.port;
  ::close(unused.fd);
  unused.fd = -1;
  if (!agent.ok()) return state.SkipWithError("the fake agent could not be installed");
  // The agent goes on until the release file is there: one that ended would end the wait
  // by itself.
  const auto release = agent.path("release");
  agent.control({{"mode", "noop"}, {"hold", release.string()}}, closed_port);
  std::size_t runs = 0;
  for (auto _ : state) {
    agent.wait_calls(runs, "end");
    std::filesystem::remove(release);
    std::stop_source stop;
    Steady::time_point requested;
    std::thread stopper([&] {
      agent.wait_calls(runs + 1, "begin");  // the runner now waits for the port
      requested = Steady::now();
      stop.request_stop();
    });
    auto outcome = agent.run(true, 90s, closed_port, stop.get_token());
    const auto ended = Steady::now();
    stopper.join();
    std::ofstream(release).put('\n');
    state.SetIterationTime(std::chrono::duration<double>(ended - requested).count());
    ++runs;
    if (outcome.ok()) return state.SkipWithError("the run succeeded");
  }
  agent.wait_calls(runs, "end");
}
BENCHMARK(BM_StopEndsTheWait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
