// The events store at its working size (2,000 rows) and the settings reads made per
// resolution. Targets: insert_event well under 10 ms, recent_events(200) under 5 ms
// (the shell polls every 3 s); load_config and a full resolution in microseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace {

using qvn::testing::TempDir;

qvn::events::Event sample_event(int i) {
  qvn::events::Event e = qvn::events::default_event();
  e.decision = i % 7 == 0 ? "block" : "allow";
  e.host = "chat.example.com";
  e.app = "Example Chat";
  e.preview = "Summarise the quarterly figures for the board and list the three largest risks " +
              std::to_string(i);
  e.findings = {"email", "api_key"};
  e.path = "/v1/chat/completions";
  return e;
}

// A store already at its keep limit, so that every insert also prunes one row.
qvn::events::EventStore full_store(const TempDir& dir) {
  qvn::events::EventStore store{dir.path() / "s/events.db", 2000};
  for (int i = 0; i < 2000; ++i) qvn::events::insert_event(store, sample_event(i));
  return store;
}

void BM_InsertEvent(benchmark::State& state) {
  TempDir dir;
  auto store = full_store(dir);
  int i = 0;
  for (auto _ : state) qvn::events::insert_event(store, sample_event(i++));
}
BENCHMARK(BM_InsertEvent)->Unit(benchmark::kMillisecond);

void BM_RecentEvents200(benchmark::State& state) {
  TempDir dir;
  auto store = full_store(dir);
  for (auto _ : state) {
    auto rows = qvn::events::recent_events(store, std::nullopt, 200);
    if (rows.size() != 200) state.SkipWithError("expected 200 rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RecentEvents200)->Unit(benchmark::kMillisecond);

void BM_LoadConfig(benchmark::State& state) {
  TempDir dir;
  const auto file = dir.path() / ".quorvel/config.json";
  (void)qvn::config::save_config(file, {"http://127.0.0.1:9/api/v1", "key", std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(qvn::config::load_config(file));
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

void BM_ResolveEffectiveConfig(benchmark::State& state) {
  qvn::config::ManagedConfig managed;
  managed.engine_url = "https://engine.corp.example/api/v1";
  managed.on_engine_unreachable = "hold";
  qvn::config::ConfigOverrides flags, env;
  qvn::config::Config saved{std::nullopt, "key", "https://d.example/"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvn::config::resolve_effective_config(managed, flags, env, saved));
  }
}
BENCHMARK(BM_ResolveEffectiveConfig)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
