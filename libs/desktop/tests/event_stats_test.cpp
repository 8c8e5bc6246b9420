/*
 * Tests the statistics read from the events store: counts by decision, a trend of counts per local
 * day, per-destination rows, and SummaryReader, which keeps a summary between reads and must match
 * the per-call queries. Rows go in through the fixture's add, and ScopedTz pins the time zone so
 * that day boundaries fall at known instants. Stores that are absent, removed, replaced or
 * unreadable are covered too, and they must give empty results rather than errors.
 */
#include "qvnimbrel/desktop/event_stats.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <ctime>
#include <fstream>

#include "protection_fakes.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/desktop/status_snapshot.hpp"

namespace qvn::desktop {
namespace {

using testing::TempHome;

// TZ for the life of the object.
class ScopedTz {
 public:
  // Saves any previous TZ before overwriting it; tzset makes the C library's local-time
  // conversions read the new zone.
  explicit ScopedTz(const char* zone) {
    const char* old = ::getenv("TZ");
    if (old != nullptr) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the earlier zone, or unsets TZ if there was none, so the zone does not outlast the
  // test.
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset at construction.
  std::optional<std::string> old_;
};

// A TimePoint that lies the given number of Unix seconds after the epoch.
TimePoint at(std::int64_t seconds) {
  return TimePoint(std::chrono::seconds(seconds));
}

class EventStats : public ::testing::Test {
 protected:
  TempHome home;
  events::EventStore store{home.state() / "events.db", 2000};

  // Inserts one event built from default_event, with the given time and fields; by default the
  // event is for Claude on claude.ai at the web tier.
  void add(double ts, const char* decision, const char* app = "Claude",
           const char* host = "claude.ai", const char* tier = "web") {
    events::Event event = events::default_event();
    event.ts = ts;
    event.decision = decision;
    event.app = app;
    event.host = host;
    event.tier = tier;
    events::insert_event(store, event);
  }
};

// The first query creates the missing file. The trend still has one zero entry per requested day,
// and zero or negative days give an empty vector.
TEST_F(EventStats, AnAbsentStoreIsCreatedAndCountsNothing) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(events_by_decision(store, std::nullopt, now), DecisionCounts{});
  EXPECT_EQ(events_per_day(store, 7, now), std::vector<DayCount>(7));
  EXPECT_TRUE(events_by_app(store, std::nullopt, 12).empty());
  EXPECT_TRUE(std::filesystem::exists(store.path));
  EXPECT_TRUE(events_per_day(store, 0, now).empty());
  EXPECT_TRUE(events_per_day(store, -1, now).empty());
}

// The user removed events.db to clear the history while the shell ran.
TEST_F(EventStats, ARemovedStoreCountsNothingAgain) {
  const auto now = std::chrono::system_clock::now();
  add(unix_seconds(now) - 10, "block");
  ASSERT_EQ(events_by_decision(store, std::nullopt, now).total, 1);
  // Removes the database together with its WAL and shared-memory files, the way a user clearing
  // the history would.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(store.path.string() + suffix);
  }
  EXPECT_EQ(events_by_decision(store, std::nullopt, now), DecisionCounts{});
  EXPECT_EQ(events_per_day(store, 7, now), std::vector<DayCount>(7));
  EXPECT_TRUE(events_by_app(store, std::nullopt, 12).empty());
  // Once the file is gone, the store can still be written and read again.
  add(unix_seconds(now) - 5, "allow");
  EXPECT_EQ(events_by_app(store, std::nullopt, 12).size(), 1u);
}

TEST_F(EventStats, HoldCountsOnlyInADestination) {
  ScopedTz utc("UTC");
  const std::int64_t now = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  add(now - 10, "allow");
  add(now - 10, "redact");
  add(now - 10, "block");
  add(now - 10, "hold");
  add(now - 3 * 86400, "block");
  add(now - 8 * 86400, "allow");
  // With no start given, only the rows ten seconds old count here, and the hold adds to no field,
  // not even total: blocked 1, redacted 1, allowed 1, total 3.
  EXPECT_EQ(events_by_decision(store, std::nullopt, at(now)), (DecisionCounts{1, 1, 1, 3}));
  // With a start a week back, the block from three days ago joins (2 blocked, total 4); the allow
  // from eight days ago stays out.
  EXPECT_EQ(events_by_decision(store, now - 7 * 86400.0, at(now)), (DecisionCounts{2, 1, 1, 4}));
  const auto trend = events_per_day(store, 7, at(now));
  ASSERT_EQ(trend.size(), 7u);
  // The last entry is today: allow, redact and block give 3, one of them blocked, since the hold
  // is left out.
  EXPECT_EQ(trend[6], (DayCount{3, 1}));
  EXPECT_EQ(trend[3], (DayCount{1, 1}));
  // The destination row counts all six rows, the hold and the eight-day-old allow included.
  const auto pairs = events_by_app(store, std::nullopt, 12);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].events, 6);
  EXPECT_EQ(pairs[0].blocked, 2);
  EXPECT_EQ(pairs[0].redacted, 1);
  EXPECT_DOUBLE_EQ(pairs[0].last_seen, now - 10);
}

TEST_F(EventStats, ADayIncludesItsStartAndExcludesItsEnd) {
  ScopedTz zone("Europe/Berlin");
  // 2024-01-10 12:00 local; today's midnight is 2024-01-09 23:00 UTC.
  const std::int64_t midnight = 1'704'841'200;
  add(midnight, "allow");
  add(midnight + 86400, "block");  // tomorrow's start
  // A millisecond before midnight falls on the day before. Since the counts are {1,0} per day,
  // this row counts in yesterday's total but not in its blocked count.
  add(midnight - 0.001, "redact");
  const auto trend = events_per_day(store, 2, at(midnight + 12 * 3600));
  EXPECT_EQ(trend, (std::vector<DayCount>{{1, 0}, {1, 0}}));
}

TEST_F(EventStats, ASkippedOrDoubledMidnightCountsNothing) {
  // A day whose local midnight cannot be named counts nothing in the trend, so the block an hour
  // before March 13 is lost from the first entry.
  ScopedTz zone("America/Havana");
  EXPECT_FALSE(local_midnight(2023, 3, 12).has_value());  // skipped
  EXPECT_FALSE(local_midnight(2023, 11, 5).has_value());  // occurs twice
  ASSERT_TRUE(local_midnight(2023, 3, 13).has_value());
  const std::int64_t march13 = *local_midnight(2023, 3, 13);
  add(march13 - 3600, "block");  // during 2023-03-12
  add(march13 + 60, "allow");
  const auto trend = events_per_day(store, 3, at(march13 + 86400 + 12 * 3600));
  EXPECT_EQ(trend, (std::vector<DayCount>{{0, 0}, {1, 0}, {0, 0}}));
}

TEST_F(EventStats, TwoHostsOfOneAppAreTwoDestinationsBusiestFirst) {
  for (int i = 0; i < 3; ++i) add(100 + i, "allow", "Claude", "api.anthropic.com", "api");
  for (int i = 0; i < 5; ++i) add(200 + i, "block", "Claude", "claude.ai", "web");
  // Each (app, host) pair is its own row, busiest first. A limit of 1 keeps only the busiest row,
  // and a start of 150 leaves only the claude.ai rows stamped 200 to 204.
  const auto pairs = events_by_app(store, std::nullopt, 12);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].host, "claude.ai");
  EXPECT_EQ(pairs[0].events, 5);
  EXPECT_EQ(pairs[1].events, 3);
  EXPECT_EQ(pairs[1].tier, "api");
  EXPECT_EQ(events_by_app(store, std::nullopt, 1).size(), 1u);
  EXPECT_EQ(events_by_app(store, 150.0, 12).size(), 1u);
  EXPECT_EQ(to_json(pairs[0]).dump(),
            R"({"app":"Claude","host":"claude.ai","tier":"web","events":5,"last_seen":204.0,)"
            R"("blocked":5,"redacted":0})");
}

// A directory or a file of junk bytes at the store path gives empty results. Unlike with an absent
// store, the trend is empty rather than seven zero days. A sink that collects every log line shows
// that none is written.
TEST_F(EventStats, AnUnreadableStoreGivesEmptyResultsWithoutALogLine) {
  std::vector<std::string> lines;
  log::set_line_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  auto check_empty = [this] {
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(events_by_decision(store, std::nullopt, now), DecisionCounts{});
    EXPECT_TRUE(events_per_day(store, 7, now).empty());
    EXPECT_TRUE(events_by_app(store, std::nullopt, 12).empty());
  };
  std::filesystem::create_directories(store.path);  // a directory named events.db
  check_empty();
  std::filesystem::remove(store.path);
  std::ofstream(store.path) << std::string(4096, 'x');
  check_empty();
  log::set_line_sink(nullptr);
  EXPECT_TRUE(lines.empty());
}

// The reader keeps what it read while the store is unchanged; whatever happens to the store and
// the clock, it must give what the per-call queries give at the same instant.
class SummaryReaderTest : public EventStats {
 protected:
  // Keeps its cached summary from one read to the next within a test.
  SummaryReader reader;

  // Turns a summary into one JSON string, so two summaries compare in a single check and a
  // mismatch prints readably.
  static std::string text(const StoreSummary& s) {
    Json out = Json::object();
    out["counts"] = to_json(s.counts);
    out["week"] = to_json(s.week);
    out["trend"] = Json::array();
    for (const auto& day : s.trend) out["trend"].push_back(to_json(day));
    out["recent"] = Json::array();
    for (const auto& row : s.recent) out["recent"].push_back(recent_event_json(row));
    out["destinations"] = Json::array();
    for (const auto& pair : s.destinations) out["destinations"].push_back(to_json(pair));
    return out.dump();
  }

  // Builds the expected summary with the same arguments that read gets: a week window ending at
  // now for the week counts and destinations, 200 recent events, and 12 destinations.
  void expect_agrees(TimePoint now, const std::string& step) {
    StoreSummary fresh;
    const double week = unix_seconds(now) - 7 * 86400.0;
    fresh.counts = events_by_decision(store, std::nullopt, now);
    fresh.week = events_by_decision(store, week, now);
    fresh.trend = events_per_day(store, 7, now);
    fresh.recent = events::recent_events(store, std::nullopt, 200);
    fresh.destinations = events_by_app(store, week, 12);
    EXPECT_EQ(text(reader.read(store.path, now, 200, 12)), text(fresh)) << step;
  }

  // A store put in place of events.db, as a user restoring a copy would.
  void replace_store(const std::vector<double>& times) {
    // The copy is built apart from the live store and closed at the end of the inner block, before
    // it is renamed over events.db.
    const auto other = home.state() / "other.db";
    {
      auto db = events::open_events_db(other);
      ASSERT_TRUE(db.ok());
      for (double ts : times) {
        // Rows go in through raw SQL, so the tier is left to the table's default.
        const std::string sql = "INSERT INTO events (ts, decision, app, host) VALUES (" +
                                std::to_string(ts) + ", 'block', 'Copy', 'copy.example')";
        ASSERT_EQ(sqlite3_exec(db->get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      }
    }
    std::filesystem::rename(other, store.path);
  }
};

TEST_F(SummaryReaderTest, AgreesWithThePerCallQueriesAsTheStoreAndTheClockMove) {
  ScopedTz zone("Europe/Berlin");
  // 2024-01-10 12:00 local.
  const double noon = 1'704'884'400;
  auto now = at(static_cast<std::int64_t>(noon));
  expect_agrees(now, "empty store");
  add(noon - 86400 + 5, "allow", "Claude", "claude.ai");  // leaves the day in 5 s
  add(noon - 3 * 86400, "block", "ChatGPT", "chatgpt.com", "api");
  add(noon - 7 * 86400 + 20, "redact", "Claude", "api.anthropic.com");  // leaves the week in 20 s
  add(noon - 8 * 86400, "allow");
  add(noon - 60, "hold", "Gemini", "gemini.google.com");
  add(noon + 30, "block");  // a clock that runs behind the writer's
  expect_agrees(now, "rows in every window");
  // A second read of an unchanged store goes through the reader's kept result.
  expect_agrees(now, "read again unchanged");

  struct Step {
    const char* what;
    double seconds;        // the clock moves by this much
    const char* decision;  // a row written at the new time, if any
  } steps[] = {
      {"a row leaves the day", 6, nullptr},
      {"a row leaves the week", 15, nullptr},
      {"a new row", 1, "redact"},
      {"the clock goes back", -40, nullptr},
      {"past local midnight", 12 * 3600 + 1, nullptr},
      {"a new row the next day", 60, "block"},
      {"a quiet hour", 3600, nullptr},
  };
  for (const auto& step : steps) {
    // Step lengths may be negative or fractional, so each is converted to the TimePoint's own
    // duration.
    now += std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::duration<double>(step.seconds));
    if (step.decision != nullptr) add(unix_seconds(now), step.decision, "Claude", "claude.ai");
    expect_agrees(now, step.what);
  }

  // The replacement holds two blocks, ten and twenty seconds old at the current time.
  replace_store({unix_seconds(now) - 10, unix_seconds(now) - 20});
  expect_agrees(now, "a store put in place of events.db");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(store.path.string() + suffix);
  }
  expect_agrees(now, "events.db removed");
}

TEST_F(SummaryReaderTest, AnUnreadableStoreGivesEmptyResultsAndIsReadAgainOnceMended) {
  const auto now = std::chrono::system_clock::now();
  add(unix_seconds(now) - 10, "block");
  expect_agrees(now, "readable");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(store.path.string() + suffix);
  }
  std::ofstream(store.path) << std::string(4096, 'x');
  // A junk file gives an empty summary. After it is removed and a row is added, the reader reads
  // the store again rather than keeping the empty result.
  EXPECT_EQ(text(reader.read(store.path, now, 200, 12)), text(StoreSummary{}));
  std::filesystem::remove(store.path);
  add(unix_seconds(now) - 5, "allow");
  expect_agrees(now, "mended");
}

TEST(EventStatsJson, KeysInOrder) {
  EXPECT_EQ(to_json(DecisionCounts{1, 2, 3, 6}).dump(),
            R"({"blocked":1,"redacted":2,"allowed":3,"total":6})");
  EXPECT_EQ(to_json(DayCount{4, 1}).dump(), R"({"total":4,"blocked":1})");
  // The fields are app, host, tier, events, last_seen, blocked and redacted, in the order the JSON
  // keys come out.
  Destination odd{"Cl\xffude", "h", "web", 1, std::numeric_limits<double>::infinity(), 0, 0};
  // The invalid byte becomes U+FFFD, written as EF BF BD, and the infinite time becomes null.
  EXPECT_EQ(to_json(odd).dump(),
            "{\"app\":\"Cl\xef\xbf\xbdude\",\"host\":\"h\",\"tier\":\"web\",\"events\":1,"
            "\"last_seen\":null,\"blocked\":0,\"redacted\":0}");
  // A time five seconds before the epoch gives 0.0, not -5.
  EXPECT_EQ(unix_seconds(TimePoint(std::chrono::seconds(-5))), 0.0);
}

}  // namespace
}  // namespace qvn::desktop
