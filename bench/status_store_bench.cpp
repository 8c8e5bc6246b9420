// The status snapshot's store reads at scale: the body of the `state` command (snapshot and
// reply text) against a store of 2,000 rows (the agent's keep) and larger ones (a file that
// grew under a raised limit or an older build), on an unchanged store and on one that gained a
// row since the last poll, beside the same statements on one warm connection. Target: `state`
// on a changed 2,000-row store within 1.5x the statements.
// Built from an older tree with -DQVN_BENCH_PER_CALL, `state` runs as that tree's one-argument
// build_status_snapshot (each query on its own connection), for before-and-after figures.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/status_snapshot.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/events/events_store.hpp"

namespace {

namespace fs = std::filesystem;

// A throwaway HOME whose state directory holds an events store of `rows` rows spread over the
// last 14 days, newest last, as the proxy writes them.
struct World {
  fs::path home;
  fs::path store;
  sqlite3* writer = nullptr;  // another connection, as the agent's proxy is
  std::int64_t next_id = 0;

  explicit World(std::int64_t rows) {
    char pattern[] = "/tmp/qvn-status-bench-XXXXXX";
    home = ::mkdtemp(pattern);
    ::setenv("HOME", home.c_str(), 1);
    store = home / ".quorvel" / "events.db";
    auto db = qvn::events::open_events_db(store);
    if (!db.ok()) std::abort();
    sqlite3_exec(db->get(), "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db->get(),
                       "INSERT INTO events (ts, host, app, decision, tier, preview, findings) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       -1, &insert, nullptr);
    const double now = static_cast<double>(std::time(nullptr));
    static const char* kDecisions[] = {"allow", "allow", "allow", "redact", "block", "hold"};
    for (std::int64_t i = 0; i < rows; ++i) {
      const double ts =
          now - 14 * 86400.0 * static_cast<double>(rows - i) / static_cast<double>(rows);
      const std::string app = "Tool " + std::to_string(i % 9);
      const std::string host = "host" + std::to_string(i % 23) + ".example.com";
      const std::string preview =
          "Summarise the quarterly figures for the board and list the largest risks " +
          std::to_string(i);
      sqlite3_bind_double(insert, 1, ts);
      sqlite3_bind_text(insert, 2, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, app.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, kDecisions[i % 6], -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, i % 4 == 0 ? "api" : "web", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 6, preview.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 7, R"(["email","api_key"])", -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr);
    db->reset();
    sqlite3_open(store.c_str(), &writer);
    sqlite3_busy_timeout(writer, 2000);
    sqlite3_exec(writer, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
  ~World() {
    sqlite3_close(writer);
    fs::remove_all(home);
  }

  // One more row from the other connection, as a prompt going through would add.
  void add_row() {
    const std::string sql = "INSERT INTO events (ts, host, app, decision, preview) VALUES (" +
                            std::to_string(static_cast<double>(std::time(nullptr))) +
                            ", 'host1.example.com', 'Tool 1', 'allow', 'one more " +
                            std::to_string(++next_id) + "')";
    sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr);
  }
};

// The `state` command's work: the snapshot from the cache of the interception status (no
// probe), its JSON and the reply text.
#ifdef QVN_BENCH_PER_CALL
struct State {
  qvn::desktop::SystemClock clock;
  qvn::desktop::Runtime runtime{clock};
  qvn::desktop::InterceptStatusCache status{[] { return qvn::intercept::Coverage{}; }, runtime};
  qvn::desktop::ProtectionSwitch protection{runtime};
  qvn::desktop::Supervisor supervisor{protection, clock};
  std::string operator()() {
    return qvn::desktop::to_json(qvn::desktop::build_status_snapshot(status, supervisor, true))
        .dump();
  }
};
#else
struct State {
  qvn::desktop::SystemClock clock;
  qvn::desktop::Runtime runtime{clock};
  qvn::desktop::InterceptStatusCache status{[] { return qvn::intercept::Coverage{}; }, runtime};
  qvn::desktop::ProtectionSwitch protection{runtime};
  qvn::desktop::Supervisor supervisor{protection, clock};
  qvn::desktop::SummaryReader reader;
  qvn::desktop::MonitoredTools tools;
  qvn::desktop::StatusReplyWriter writer;
  std::string operator()() {
    return writer
        .write(qvn::desktop::build_status_snapshot(status, supervisor, true, reader, tools))
        .value();
  }
};
#endif

void BM_StateUnchanged(benchmark::State& state) {
  World world(state.range(0));
  State command;
  benchmark::DoNotOptimize(command());
  for (auto _ : state) benchmark::DoNotOptimize(command());
}

void BM_StateChanged(benchmark::State& state) {
  World world(state.range(0));
  State command;
  benchmark::DoNotOptimize(command());
  for (auto _ : state) {
    state.PauseTiming();
    world.add_row();
    state.ResumeTiming();
    benchmark::DoNotOptimize(command());
  }
}

#ifndef QVN_BENCH_PER_CALL
// The store's part of `state` alone: the reader's statements and rows, without the JSON.
void BM_ReaderChanged(benchmark::State& state) {
  World world(state.range(0));
  qvn::desktop::SummaryReader reader;
  for (auto _ : state) {
    state.PauseTiming();
    world.add_row();
    state.ResumeTiming();
    benchmark::DoNotOptimize(reader.read(world.store, std::chrono::system_clock::now(), 200, 12));
  }
}
#endif

// What the snapshot asks of the store, as plain statements on one warm connection: the
// reader's statements (both decision windows, the 7 days, the newest 200 rows, the 12 busiest
// pairs), every column of every row read out. The store changes before each run, as in
// BM_StateChanged.
void BM_StatementsWarm(benchmark::State& state) {
  World world(state.range(0));
  sqlite3* db = nullptr;
  sqlite3_open_v2(world.store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string trend = "WITH day(k, start, end) AS (VALUES ";
  for (int k = 0; k < 7; ++k) {
    trend += (k > 0 ? ", (" : "(") + std::to_string(k) + ", ?" + std::to_string(2 * k + 1) + ", ?" +
             std::to_string(2 * k + 2) + ")";
  }
  trend +=
      ") SELECT day.k AS k, COUNT(events.ts) AS c, SUM(events.decision='block') AS b FROM day "
      "LEFT JOIN events ON events.ts >= day.start AND events.ts < day.end AND events.decision "
      "IN ('allow', 'redact', 'block') GROUP BY day.k ORDER BY day.k";
  const std::string sql[] = {
      "SELECT decision, SUM(ts >= ?1) AS day, SUM(ts >= ?2) AS week, "
      "MIN(CASE WHEN ts >= ?1 THEN ts END) AS day_first, "
      "MIN(CASE WHEN ts >= ?2 THEN ts END) AS week_first "
      "FROM events WHERE ts >= ?3 GROUP BY decision",
      trend,
      "SELECT * FROM events ORDER BY id DESC LIMIT 200",
      "SELECT app, host, tier, COUNT(*) AS events, MAX(ts) AS last_seen, SUM(CASE WHEN "
      "decision='block'  THEN 1 ELSE 0 END) AS blocked, SUM(CASE WHEN decision='redact' THEN 1 "
      "ELSE 0 END) AS redacted FROM events WHERE ts >= ?1 GROUP BY app, host ORDER BY events "
      "DESC LIMIT ?2",
  };
  sqlite3_stmt* statements[4];
  for (int i = 0; i < 4; ++i) sqlite3_prepare_v2(db, sql[i].c_str(), -1, &statements[i], nullptr);
  const double now = static_cast<double>(std::time(nullptr));
  const double day = now - 86400.0;
  const double week = now - 7 * 86400.0;
  sqlite3_bind_double(statements[0], 1, day);
  sqlite3_bind_double(statements[0], 2, week);
  sqlite3_bind_double(statements[0], 3, week);
  for (int k = 0; k < 7; ++k) {
    const double start = now - (7 - k) * 86400.0;
    sqlite3_bind_double(statements[1], 2 * k + 1, start);
    sqlite3_bind_double(statements[1], 2 * k + 2, start + 86400.0);
  }
  sqlite3_bind_double(statements[3], 1, week);
  sqlite3_bind_int64(statements[3], 2, 12);
  for (auto _ : state) {
    state.PauseTiming();
    world.add_row();
    state.ResumeTiming();
    for (sqlite3_stmt* s : statements) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
          benchmark::DoNotOptimize(sqlite3_column_value(s, c));
        }
      }
      sqlite3_reset(s);
    }
  }
  for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
  sqlite3_close(db);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(2000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_StateUnchanged)->Apply(sizes);
BENCHMARK(BM_StateChanged)->Apply(sizes);
BENCHMARK(BM_StatementsWarm)->Apply(sizes);
#ifndef QVN_BENCH_PER_CALL
BENCHMARK(BM_ReaderChanged)->Apply(sizes);
#endif

}  // namespace

BENCHMARK_MAIN();
