// Engine client benchmarks.
//
// Goals:
// - building, writing and keying a guard request of 100,000 characters: well under 1 ms;
// - 200 concurrent scans against the fake Engine answering after 100 ms: all verdicts
//   within 300 ms of that latency (worst_wall_ms <= 400 with connections open;
//   cold_wall_ms is the first round, which also opens them), with no thread per scan
//   (the `threads` counter is the process's thread count while the scans are in flight).
// QVN_BENCH_VERBOSE=1 prints the wall time of every round; QVN_BENCH_KEEP=1 keeps the fake
// Engine's request log in the temporary directory.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvnimbrel/base/process.hpp"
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

}  // namespace

BENCHMARK_MAIN();
