// Engine client benchmarks.
//
// Goals:
// - building, writing and keying a guard request of 100,000 characters: well under 1 ms;
// - 200 concurrent scans against the fake Engine answering after 100 ms: all verdicts
//   within 300 ms of that latency (worst_wall_ms <= 400 with connections open;
//   cold_wall_ms is the first round, which also opens them), with no thread per scan
//   (the `threads` counter is the process's thread count while the scans are in flight).
// - one scan at a time awaited on an io_context, against a keep-alive loopback Engine that
//   answers at once (BM_AwaitedScan/0: an io_context that may run on several threads, so the
//   client's I/O thread carries the exchange; /1: a one-thread loop, which carries it itself):
//   the time per scan and the process's CPU time per scan.
// QVN_BENCH_VERBOSE=1 prints the wall time of every round; QVN_BENCH_KEEP=1 keeps the fake
// Engine's request log in the temporary directory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/sole_runner.hpp"
#include "qvnimbrel/guard/asio_scan.hpp"
#include "qvnimbrel/guard/engine_client.hpp"
#include "qvnimbrel/guard/request_builder.hpp"
#include "qvnimbrel/guard/verdict_cache.hpp"
#include "qvnimbrel/guard/wire.hpp"

namespace {

using qvn::detect::PromptItem;
using namespace qvn::guard;

std::vector<PromptItem> prompt_of_100k() {
  std::vector<PromptItem> items;
  items.push_back(PromptItem::message("system", std::string(2000, 's')));
  // Mixed scripts and escapes so that counting, cutting and escaping all work.
  std::string text;
  while (text.size() < 120000)
    text += "Summarise \"this\"\n\tplease \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 ";
  items.push_back(PromptItem::message("user", text));
  items.push_back(PromptItem::tool_call("lookup", qvn::Json{{"name", "lookup"}, {"id", 7}}));
  return items;
}

void BM_BuildGuardRequest(benchmark::State& state) {
  auto items = prompt_of_100k();
  for (auto _ : state) {
    auto request = build_guard_request(items, {}, {});
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_BuildGuardRequest);

void BM_SerializeGuardRequest(benchmark::State& state) {
  auto request = *build_guard_request(prompt_of_100k(), {}, {});
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = serialize_guard_request(request);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SerializeGuardRequest);

void BM_RequestCacheKey(benchmark::State& state) {
  std::string body = serialize_guard_request(*build_guard_request(prompt_of_100k(), {}, {}));
  for (auto _ : state) {
    RequestKey key = request_cache_key(body);
    benchmark::DoNotOptimize(key);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RequestCacheKey);

void BM_BuildWriteAndKey(benchmark::State& state) {
  auto items = prompt_of_100k();
  for (auto _ : state) {
    auto request = build_guard_request(items, {}, {});
    std::string body = serialize_guard_request(*request);
    RequestKey key = request_cache_key(body);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_BuildWriteAndKey)->Unit(benchmark::kMicrosecond);

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The fake Engine as a child process for the length of the benchmark.
class FakeEngine {
 public:
  FakeEngine() {
    dir_ = std::filesystem::temp_directory_path() / ("qvn-guard-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "script.json")
        << R"({"POST /guard":[{"status":200,"delay":0.1,"body":"{\"decision\":\"allow\",\"event_id\":\"e\"}"}]})";
    qvn::DetachedSpec spec;
    spec.process.argv = {"/usr/bin/python3",
                         std::string(QVN_SOURCE_DIR) + "/tests/support/fake_engine.py",
                         "--script",
                         (dir_ / "script.json").string(),
                         "--log",
                         (dir_ / "log.jsonl").string(),
                         "--port",
                         "0",
                         "--port-file",
                         (dir_ / "port").string()};
    spec.process.env = qvn::current_environment();
    spec.new_session = false;
    auto pid = qvn::spawn_detached(spec);
    if (!pid.ok()) return;
    pid_ = *pid;
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream(dir_ / "port") >> port_;
  }
  ~FakeEngine() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!getenv("QVN_BENCH_KEEP")) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

void BM_ConcurrentScans(benchmark::State& state) {
  const int scans = static_cast<int>(state.range(0));
  FakeEngine engine;
  if (!engine.ok()) {
    state.SkipWithError("the fake Engine did not start");
    return;
  }
  EngineClient client(engine.url(), "bench-key");
  int round = 0;
  int peak_threads = 0;
  int unreachable = 0;

  // One round of `scans` distinct prompts (so the cache never answers); its wall time.
  auto run_round = [&]() {
    std::vector<std::vector<PromptItem>> prompts;
    prompts.reserve(scans);
    for (int i = 0; i < scans; ++i) {
      prompts.push_back({PromptItem::message(
          "user", "prompt " + std::to_string(i) + " of round " + std::to_string(round))});
    }
    ++round;
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < scans; ++i) {
      client.scan_async(prompts[i], {}, {}, [&](GuardVerdict v) {
        std::lock_guard<std::mutex> lock(m);
        unreachable += v.engine_unreachable;
        if (++done == scans) cv.notify_one();
      });
    }
    peak_threads = std::max(peak_threads, thread_count());
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done == scans; });
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (getenv("QVN_BENCH_VERBOSE")) fprintf(stderr, "round %d: %.1f ms\n", round, ms);
    return ms;
  };

  // The first round also opens the connections; it is reported on its own.
  const double cold_ms = run_round();
  double worst_ms = 0;
  for (auto _ : state) {
    double ms = run_round();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["cold_wall_ms"] = cold_ms;
  state.counters["worst_wall_ms"] = worst_ms;
  state.counters["threads"] = peak_threads;
  state.counters["unreachable"] = unreachable;
}
BENCHMARK(BM_ConcurrentScans)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// An Engine on a thread of its own that answers every request on one kept-alive
// connection at once.
class KeepAliveEngine {
 public:
  KeepAliveEngine() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveEngine() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int c = connection_.exchange(-1); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const std::string body = R"({"decision":"allow","event_id":"e"})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      connection_.store(c);
      std::string in;
      char buf[16384];
      for (;;) {
        auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto at = in.find("Content-Length: ");
          std::size_t length = at < head_end ? std::stoul(in.substr(at + 16)) : 0;
          if (in.size() >= head_end + 4 + length) {
            in.erase(0, head_end + 4 + length);
            if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
            continue;
          }
        }
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (connection_.exchange(-1) >= 0) ::close(c);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

boost::asio::awaitable<void> scan_once(const EngineClient& client, std::vector<PromptItem> prompt,
                                       bool& done) {
  (void)co_await async_scan(client, prompt, {}, {}, boost::asio::use_awaitable);
  done = true;
}

void BM_AwaitedScan(benchmark::State& state) {
  KeepAliveEngine engine;
  EngineClient client(engine.url(), "bench-key");
  boost::asio::io_context io;
  // /1: this thread marks the loop as run by it alone, so the exchange runs on it.
  std::optional<qvn::SoleRunner> sole;
  if (state.range(0) == 1) sole.emplace(&io);
  auto guard = boost::asio::make_work_guard(io);
  long serial = 0;
  auto scan = [&] {
    bool done = false;
    boost::asio::co_spawn(
        io,
        scan_once(client, {PromptItem::message("user", "prompt " + std::to_string(serial++))},
                  done),
        boost::asio::detached);
    while (!done) io.run_one();
  };
  scan();  // opens the connection
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) scan();
  state.counters["cpu_us"] = benchmark::Counter((process_cpu_seconds() - cpu_start) * 1e6 /
                                                static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AwaitedScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
