/*
 * Counts the rows of the events store's SQLite table by decision, by local calendar day and by app
 * and host pair, and turns the results into JSON. The free functions open the store for each call
 * and give zero or empty results on any failure. SummaryReader instead keeps one connection and
 * its prepared statements in State. On each read it checks that the file is still the same one and
 * whether another connection has committed, and it reuses what it read last while those answers
 * still hold. Day boundaries are local midnights, found by converting between civil dates and day
 * numbers and testing mktime's answers.
 */
#include "qvnimbrel/desktop/event_stats.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "qvnimbrel/base/text.hpp"

namespace qvn::desktop {

namespace {

// Seconds in 24 hours; each day window below runs this long from its start, even on a local day of
// 23 or 25 hours.
constexpr double kDay = 86400.0;

// Lets a unique_ptr finalize a prepared statement when it goes out of scope.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Compiles sql with its explicit length, so the view need not end in a NUL; any failure gives a
// null Statement, which every caller checks before use.
Statement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

// Finds a result column by its name, searching in order on each call; -1 when absent, which each
// typed reader below turns into nothing, so a missing column fails a row just as a wrong type
// does.
int column_named(sqlite3_stmt* statement, std::string_view name) {
  const int count = sqlite3_column_count(statement);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(statement, i);
    if (column != nullptr && name == column) return i;
  }
  return -1;
}

// A column read as a typed value; nothing when it is missing or of another type.
std::optional<std::string> text_column(sqlite3_stmt* statement, int index) {
  if (index < 0 || sqlite3_column_type(statement, index) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  // The length comes from sqlite3_column_bytes, so text with embedded NULs is kept whole.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

std::optional<std::int64_t> integer_column(sqlite3_stmt* statement, int index) {
  if (index < 0 || sqlite3_column_type(statement, index) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(statement, index);
}

// An integer where NULL reads as 0.
std::optional<std::int64_t> count_column(sqlite3_stmt* statement, int index) {
  // In SQL, SUM over no rows or only NULLs is NULL, so the blocked and redacted sums read as 0
  // instead of failing the row.
  if (index >= 0 && sqlite3_column_type(statement, index) == SQLITE_NULL) return 0;
  return integer_column(statement, index);
}

std::optional<double> real_column(sqlite3_stmt* statement, int index) {
  if (index < 0) return std::nullopt;
  const int type = sqlite3_column_type(statement, index);
  // Accepts an integer too and reads it as a double, so a ts stored as whole seconds still reads.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_double(statement, index);
}

// Counts the rows since bound for each of block, redact and allow; a row with any other decision
// text is neither stored nor added to total. Example: block 3, allow 5 and another text 2 give
// blocked 3, allowed 5, total 8. A failed step, or a row without text decision or integer count,
// fails the whole result.
std::optional<DecisionCounts> count_decisions(sqlite3* db, double bound) {
  Statement statement =
      prepare(db, "SELECT decision, COUNT(*) c FROM events WHERE ts >= ?1 GROUP BY decision");
  if (!statement || sqlite3_bind_double(statement.get(), 1, bound) != SQLITE_OK) {
    return std::nullopt;
  }
  DecisionCounts counts;
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return counts;
    if (rc != SQLITE_ROW) return std::nullopt;
    auto decision = text_column(statement.get(), column_named(statement.get(), "decision"));
    auto count = integer_column(statement.get(), column_named(statement.get(), "c"));
    if (!decision || !count) return std::nullopt;
    std::int64_t* field = nullptr;
    if (*decision == "block") field = &counts.blocked;
    if (*decision == "redact") field = &counts.redacted;
    if (*decision == "allow") field = &counts.allowed;
    if (field == nullptr) continue;
    *field = *count;
    counts.total += *count;
  }
}

// Runs the shared per-day statement for [start, start + kDay); the reset first ends the last run
// so the statement can be bound and stepped again. The query has no GROUP BY, so it yields one row
// even for an empty day, with c 0 and b NULL.
std::optional<DayCount> count_day(sqlite3_stmt* statement, double start) {
  sqlite3_reset(statement);
  if (sqlite3_bind_double(statement, 1, start) != SQLITE_OK ||
      sqlite3_bind_double(statement, 2, start + kDay) != SQLITE_OK) {
    return std::nullopt;
  }
  if (sqlite3_step(statement) != SQLITE_ROW) return std::nullopt;
  auto total = integer_column(statement, column_named(statement, "c"));
  auto blocked = count_column(statement, column_named(statement, "b"));
  if (!total || !blocked) return std::nullopt;
  return DayCount{*total, *blocked};
}

// All seven columns must be present and of the right type or the row is rejected; blocked and
// redacted read NULL as 0.
std::optional<Destination> destination_from_row(sqlite3_stmt* statement) {
  auto app = text_column(statement, column_named(statement, "app"));
  auto host = text_column(statement, column_named(statement, "host"));
  auto tier = text_column(statement, column_named(statement, "tier"));
  auto events = integer_column(statement, column_named(statement, "events"));
  auto last_seen = real_column(statement, column_named(statement, "last_seen"));
  auto blocked = count_column(statement, column_named(statement, "blocked"));
  auto redacted = count_column(statement, column_named(statement, "redacted"));
  if (!app || !host || !tier || !events || !last_seen || !blocked || !redacted) {
    return std::nullopt;
  }
  return Destination{*app, *host, *tier, *events, *last_seen, *blocked, *redacted};
}

// Up to limit app and host pairs with the most rows since bound, busiest first; one bad row or
// failed step fails the whole list.
std::optional<std::vector<Destination>> busiest_pairs(sqlite3* db, double bound,
                                                      std::int64_t limit) {
  Statement statement =
      prepare(db,
              "SELECT app, host, tier, COUNT(*) AS events, MAX(ts) AS last_seen, "
              "SUM(CASE WHEN decision='block'  THEN 1 ELSE 0 END) AS blocked, "
              "SUM(CASE WHEN decision='redact' THEN 1 ELSE 0 END) AS redacted "
              "FROM events WHERE ts >= ?1 GROUP BY app, host ORDER BY events DESC LIMIT ?2");
  if (!statement || sqlite3_bind_double(statement.get(), 1, bound) != SQLITE_OK ||
      sqlite3_bind_int64(statement.get(), 2, limit) != SQLITE_OK) {
    return std::nullopt;
  }
  std::vector<Destination> rows;
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return std::nullopt;
    auto row = destination_from_row(statement.get());
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day ends the year, which puts January and February in
  // the year before. Example for the epoch's own date, year 1970, month 1, day 1: y 1969, era 4,
  // yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // For negative years the division is floored, so era counts whole 400-year cycles of 146097
  // days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::int64_t z) {
  // The inverse traced for day 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day
  // 1, month 1 and year 369 + 4 * 400 + 1 = 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Where each of the last `days` local calendar days starts, oldest first: its local midnight,
// or 0.0 when that midnight is skipped or doubled. Nothing when the local date is unknown.
std::optional<std::vector<double>> day_starts(std::int64_t days, TimePoint now) {
  const std::time_t now_seconds = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  // localtime_r gives the local calendar date of now; its failure is the unknown-date case that
  // returns nothing.
  if (localtime_r(&now_seconds, &today) == nullptr) return std::nullopt;
  const std::int64_t today_days =
      days_from_civil(today.tm_year + 1900, static_cast<unsigned>(today.tm_mon + 1),
                      static_cast<unsigned>(today.tm_mday));
  std::vector<double> starts;
  // Walks k from days - 1 down to 0, so the oldest day comes first; days of 7 gives today minus 6
  // through today, and days of 0 or less gives an empty list.
  for (std::int64_t k = days - 1; k >= 0; --k) {
    const CivilDate date = civil_from_days(today_days - k);
    const auto midnight = local_midnight(static_cast<int>(date.year), date.month, date.day);
    starts.push_back(midnight ? static_cast<double>(*midnight) : 0.0);
  }
  return starts;
}

}  // namespace

// Seconds since the epoch as a double, 0.0 for any time before it; whole seconds and the
// nanosecond remainder are converted apart and added, so 1.5 s gives 1 + 500000000 / 1e9 = 1.5.
double unix_seconds(TimePoint now) {
  const auto since = now.time_since_epoch();
  if (since < TimePoint::duration::zero()) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::optional<std::int64_t> local_midnight(int year, unsigned month, unsigned day) {
  // mktime resolves an ambiguous or missing local time by tm_isdst; trying both and
  // keeping the answers that read back as that date's 00:00:00 tells a normal midnight
  // (one answer) from a skipped (none) or doubled (two) one.
  std::optional<std::time_t> found;
  int distinct = 0;
  for (int isdst : {0, 1}) {
    std::tm wanted{};
    wanted.tm_year = year - 1900;
    wanted.tm_mon = static_cast<int>(month) - 1;
    wanted.tm_mday = static_cast<int>(day);
    wanted.tm_isdst = isdst;
    const std::time_t at = std::mktime(&wanted);
    std::tm back{};
    if (localtime_r(&at, &back) == nullptr) continue;
    if (back.tm_year != year - 1900 || back.tm_mon != static_cast<int>(month) - 1 ||
        back.tm_mday != static_cast<int>(day) || back.tm_hour != 0 || back.tm_min != 0 ||
        back.tm_sec != 0) {
      continue;
    }
    // On an ordinary midnight both flags give the same time; counting it once keeps that case at
    // one distinct answer.
    if (found && *found == at) continue;
    found = at;
    ++distinct;
  }
  // No midnight or two distinct midnights both give nothing, which day_starts writes as 0.0.
  if (distinct != 1) return std::nullopt;
  return static_cast<std::int64_t>(*found);
}

// Opens the store for this call only; the bound defaults to 24 hours before now, and a failed open
// or query gives all-zero counts, the same as an empty store.
DecisionCounts events_by_decision(const events::EventStore& store, std::optional<double> bound,
                                  TimePoint now) {
  auto db = events::open_events_db_with_table(store.path);
  if (!db) return {};
  return count_decisions(db->get(), bound.value_or(unix_seconds(now) - kDay))
      .value_or(DecisionCounts{});
}

// One count per local day, oldest first, each window [midnight, midnight + kDay), counting only
// allow, redact and block rows; a skipped or doubled midnight makes that window [0.0, kDay). Days
// below 1, an unknown local date or any failed day gives an empty list, never a partial one.
std::vector<DayCount> events_per_day(const events::EventStore& store, std::int64_t days,
                                     TimePoint now) {
  auto db = events::open_events_db_with_table(store.path);
  if (!db) return {};
  Statement statement = prepare(db->get(),
                                "SELECT COUNT(*) c, SUM(CASE WHEN decision='block' THEN 1 ELSE "
                                "0 END) b FROM events WHERE ts >= ?1 AND ts < ?2 AND decision "
                                "IN ('allow', 'redact', 'block')");
  if (!statement || days < 1) return {};
  const auto starts = day_starts(days, now);
  if (!starts) return {};
  std::vector<DayCount> result;
  for (double start : *starts) {
    auto day = count_day(statement.get(), start);
    if (!day) return {};
    result.push_back(*day);
  }
  return result;
}

std::vector<Destination> events_by_app(const events::EventStore& store, std::optional<double> bound,
                                       std::int64_t limit) {
  auto db = events::open_events_db_with_table(store.path);
  if (!db) return {};
  // The default bound of 0.0 takes every row with ts at or after the epoch.
  return busiest_pairs(db->get(), bound.value_or(0.0), limit).value_or(std::vector<Destination>{});
}

namespace {

constexpr double kWeek = 7 * kDay;
// The oldest row of an empty window: later <= infinity always holds, so an empty window's counts
// stay valid until its bound moves back or the store changes.
constexpr double kNoRow = std::numeric_limits<double>::infinity();

// Newest rows first by id, not by ts.
constexpr const char* kRecentSql = "SELECT * FROM events ORDER BY id DESC LIMIT ?1";
constexpr const char* kBusiestSql =
    "SELECT app, host, tier, COUNT(*) AS events, MAX(ts) AS last_seen, "
    "SUM(CASE WHEN decision='block'  THEN 1 ELSE 0 END) AS blocked, "
    "SUM(CASE WHEN decision='redact' THEN 1 ELSE 0 END) AS redacted "
    "FROM events WHERE ts >= ?1 GROUP BY app, host ORDER BY events DESC LIMIT ?2";
// Both windows' counts by decision in one pass, with each window's oldest row: the counts hold
// until the window's bound passes that row.
constexpr const char* kWindowsSql =
    "SELECT decision, SUM(ts >= ?1) AS day, SUM(ts >= ?2) AS week, "
    "MIN(CASE WHEN ts >= ?1 THEN ts END) AS day_first, "
    "MIN(CASE WHEN ts >= ?2 THEN ts END) AS week_first "
    "FROM events WHERE ts >= ?3 GROUP BY decision";

// Every day of the trend in one grouped query: day k's window is [?(2k+1), ?(2k+2)), each read
// as its own range of the index on ts (windows may overlap on a day the clocks change).
std::string trend_sql(std::int64_t days) {
  // Example: days 2 builds (0, ?1, ?2), (1, ?3, ?4). The LEFT JOIN keeps a row for a day without
  // events, where COUNT(events.ts) is 0 and the SUM is NULL.
  std::string windows;
  for (std::int64_t k = 0; k < days; ++k) {
    if (k > 0) windows += ", ";
    windows += "(";
    windows += std::to_string(k);
    windows += ", ?";
    windows += std::to_string(2 * k + 1);
    windows += ", ?";
    windows += std::to_string(2 * k + 2);
    windows += ")";
  }
  std::string sql = "WITH day(k, start, end) AS (VALUES ";
  sql += windows;
  sql +=
      ") SELECT day.k AS k, COUNT(events.ts) AS c, SUM(events.decision='block') AS b FROM day "
      "LEFT JOIN events ON events.ts >= day.start AND events.ts < day.end AND events.decision "
      "IN ('allow', 'redact', 'block') GROUP BY day.k ORDER BY day.k";
  return sql;
}

// Resets a statement when the use ends, so that no read transaction outlives a call (an open
// one would keep the writer's checkpoint from emptying the journal).
class InUse {
 public:
  explicit InUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~InUse() { sqlite3_reset(statement_); }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Counts taken at `bound` still hold at `later` when no row lies in [bound, later): the bound
// has not moved back and has not passed `first`, the oldest row it counted.
bool still_holds(double bound, double first, double later) {
  // Example: counts taken at bound 1000 with oldest row 1200 still hold at 1100 and at 1200, but
  // not at 1201, where the row at 1200 drops out, nor at 900, where older rows could come in.
  return later >= bound && later <= first;
}

// The day and week counts read together, with the bounds they were read at and each window's
// oldest row.
struct Windows {
  double day_bound = 0;
  double week_bound = 0;
  double day_first = kNoRow;
  double week_first = kNoRow;
  std::optional<DecisionCounts> counts;  // none: the query failed for that window
  // As counts, for the week window.
  std::optional<DecisionCounts> week;
};

}  // namespace

// The reader's connection, statements and cached results, used only from SummaryReader::read under
// its mutex.
struct SummaryReader::State {
  std::filesystem::path path;
  events::EventsDb db;  // null while closed
  // Device and inode of the open file: a file replaced at the same path shows a new pair and is
  // opened again.
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t data_version = 0;
  // Statements after the connection, so that they are finalized first.
  Statement version;
  Statement windows;
  Statement trend;
  // The day count the trend statement was built for, since its SQL text depends on it.
  std::int64_t trend_days = 0;
  Statement recent;
  Statement busiest;

  // What was read since the store last changed.
  std::optional<Windows> windows_read;
  // Cached with the day starts it was read for.
  std::optional<std::pair<std::vector<double>, std::vector<DayCount>>> trend_read;
  // Cached with the row limit it was read for.
  std::optional<std::pair<std::int64_t, std::vector<events::EventRow>>> recent_read;
  // The bound and limit the pairs were read for, and the week window's oldest row, which
  // still_holds uses to decide when to read again.
  struct Busiest {
    double bound;
    double first;
    std::int64_t limit;
    std::vector<Destination> rows;
  };
  std::optional<Busiest> busiest_read;

  // Drops the cached results but keeps the connection and statements.
  void forget() {
    windows_read.reset();
    trend_read.reset();
    recent_read.reset();
    busiest_read.reset();
  }

  // Drops everything; the statements are reset before db, so each is finalized while its
  // connection is still open.
  void close() {
    forget();
    version.reset();
    windows.reset();
    trend.reset();
    trend_days = 0;
    recent.reset();
    busiest.reset();
    db.reset();
  }

  std::optional<std::int64_t> read_data_version() {
    // Prepared once per connection and kept until close.
    if (!version) version = prepare(db.get(), "PRAGMA data_version");
    if (!version) return std::nullopt;
    InUse use(version.get());
    if (sqlite3_step(version.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(version.get(), 0);
  }

  // Makes sure the connection is on the file now at `wanted` and drops what was read when
  // another connection has committed since. False: the store cannot be read.
  bool refresh(const std::filesystem::path& wanted) {
    // Reuses the connection only when it is open, the path is unchanged and stat still finds the
    // same device and inode; otherwise it closes, opens the file and records the new identity. A
    // stat failure after opening leaves the reader closed.
    struct stat now {};
    const bool same_file = db && wanted == path && ::stat(wanted.c_str(), &now) == 0 &&
                           now.st_dev == device && now.st_ino == inode;
    if (!same_file) {
      close();
      auto opened = events::open_events_db_with_table(wanted);
      if (!opened) return false;
      if (::stat(wanted.c_str(), &now) != 0) return false;
      db = std::move(*opened);
      path = wanted;
      device = now.st_dev;
      inode = now.st_ino;
    }
    const auto current = read_data_version();
    if (!current) {
      close();
      return false;
    }
    // After a reopen the caches are already empty from close, so only a commit on a kept
    // connection drops anything here.
    if (*current != data_version) forget();
    data_version = *current;
    return true;
  }

  std::optional<Windows> read_windows(double day_bound, double week_bound) {
    if (!windows) windows = prepare(db.get(), kWindowsSql);
    if (!windows) return std::nullopt;
    sqlite3_stmt* s = windows.get();
    InUse use(s);
    // ?3 is the older of the two bounds, so the scan covers the wider window and ?1 and ?2 split
    // it.
    if (sqlite3_bind_double(s, 1, day_bound) != SQLITE_OK ||
        sqlite3_bind_double(s, 2, week_bound) != SQLITE_OK ||
        sqlite3_bind_double(s, 3, std::min(day_bound, week_bound)) != SQLITE_OK) {
      return std::nullopt;
    }
    Windows out;
    out.day_bound = day_bound;
    out.week_bound = week_bound;
    DecisionCounts day_counts;
    DecisionCounts week_counts;
    bool day_ok = true;
    bool week_ok = true;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::nullopt;
      auto day = count_column(s, column_named(s, "day"));
      auto week = count_column(s, column_named(s, "week"));
      if (!day || !week) return std::nullopt;
      // Taken over every decision group, including decisions that are not counted, so it is never
      // later than the oldest counted row.
      if (auto first = real_column(s, column_named(s, "day_first"))) {
        out.day_first = std::min(out.day_first, *first);
      }
      if (auto first = real_column(s, column_named(s, "week_first"))) {
        out.week_first = std::min(out.week_first, *first);
      }
      auto decision = text_column(s, column_named(s, "decision"));
      if (!decision) {
        // The per-window query would have failed on this row.
        if (*day > 0) day_ok = false;
        if (*week > 0) week_ok = false;
        continue;
      }
      // Each decision text fills one field in both windows, and a window where the group has no
      // rows is skipped. Example: a block group with day 2 and week 9 sets blocked to 2 and 9 and
      // adds each to its own total.
      for (auto [counts, count] : {std::pair{&day_counts, *day}, std::pair{&week_counts, *week}}) {
        if (count == 0) continue;
        std::int64_t* field = nullptr;
        if (*decision == "block") field = &counts->blocked;
        if (*decision == "redact") field = &counts->redacted;
        if (*decision == "allow") field = &counts->allowed;
        if (field == nullptr) continue;
        *field = count;
        counts->total += count;
      }
    }
    // A window touched by a row without text decision keeps no counts, and read then marks the
    // summary failed.
    if (day_ok) out.counts = day_counts;
    if (week_ok) out.week = week_counts;
    return out;
  }

  std::optional<std::vector<DayCount>> read_trend(const std::vector<double>& starts) {
    const auto days = static_cast<std::int64_t>(starts.size());
    // Re-prepares when the day count differs from the one the statement was built for.
    if (!trend || trend_days != days) {
      trend = prepare(db.get(), trend_sql(days));
      trend_days = days;
    }
    if (!trend) return std::nullopt;
    sqlite3_stmt* s = trend.get();
    InUse use(s);
    int index = 1;
    for (double start : starts) {
      // Binds each start and start + kDay to ?(2k+1) and ?(2k+2), the numbering trend_sql used.
      if (sqlite3_bind_double(s, index++, start) != SQLITE_OK ||
          sqlite3_bind_double(s, index++, start + kDay) != SQLITE_OK) {
        return std::nullopt;
      }
    }
    std::vector<DayCount> out;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::nullopt;
      auto total = integer_column(s, column_named(s, "c"));
      auto blocked = count_column(s, column_named(s, "b"));
      if (!total || !blocked) return std::nullopt;
      out.push_back(DayCount{*total, *blocked});
    }
    // Exactly one row per day is expected; any other count fails the read.
    if (static_cast<std::int64_t>(out.size()) != days) return std::nullopt;
    return out;
  }

  std::optional<std::vector<events::EventRow>> read_recent(std::int64_t limit) {
    if (!recent) recent = prepare(db.get(), kRecentSql);
    if (!recent) return std::nullopt;
    sqlite3_stmt* s = recent.get();
    InUse use(s);
    if (sqlite3_bind_int64(s, 1, limit) != SQLITE_OK) return std::nullopt;
    std::vector<events::EventRow> rows;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return rows;
      if (rc != SQLITE_ROW) return std::nullopt;
      auto row = events::event_from_row(s);
      // The empty list counts as a result, not a failure, so read caches it and does not close.
      if (!row.ok()) return std::vector<events::EventRow>{};  // one bad row spoils the list
      rows.push_back(std::move(*row));
    }
  }

  std::optional<std::vector<Destination>> read_busiest(double bound, std::int64_t limit) {
    if (!busiest) busiest = prepare(db.get(), kBusiestSql);
    if (!busiest) return std::nullopt;
    sqlite3_stmt* s = busiest.get();
    InUse use(s);
    if (sqlite3_bind_double(s, 1, bound) != SQLITE_OK ||
        sqlite3_bind_int64(s, 2, limit) != SQLITE_OK) {
      return std::nullopt;
    }
    std::vector<Destination> rows;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return rows;
      if (rc != SQLITE_ROW) return std::nullopt;
      auto row = destination_from_row(s);
      if (!row) return std::nullopt;
      rows.push_back(std::move(*row));
    }
  }
};

SummaryReader::SummaryReader() : state_(std::make_unique<State>()) {}
SummaryReader::~SummaryReader() = default;

// Builds the summary under the mutex, serving each part from State's cache while it still holds
// and querying otherwise. A part that fails keeps its default while the others are still returned;
// a failed refresh returns an all-default summary.
StoreSummary SummaryReader::read(const std::filesystem::path& path, TimePoint now,
                                 std::int64_t recent, std::int64_t destinations) {
  std::lock_guard lock(mutex_);
  State& state = *state_;
  StoreSummary summary;
  if (!state.refresh(path)) return summary;
  bool failed = false;

  // Both bounds move forward with now; cached windows are reused only while still_holds finds that
  // no counted row has dropped out of either.
  const double day_bound = unix_seconds(now) - kDay;
  const double week_bound = unix_seconds(now) - kWeek;
  auto& windows = state.windows_read;
  if (!windows || !still_holds(windows->day_bound, windows->day_first, day_bound) ||
      !still_holds(windows->week_bound, windows->week_first, week_bound)) {
    windows = state.read_windows(day_bound, week_bound);
  }
  if (windows) {
    summary.counts = windows->counts.value_or(DecisionCounts{});
    summary.week = windows->week.value_or(DecisionCounts{});
  }
  // Also set when cached windows lacked counts for one window, so the store is opened again next
  // call.
  if (!windows || !windows->counts || !windows->week) failed = true;

  // An unknown local date skips the trend without setting failed; the cached trend is kept while
  // the seven day starts are unchanged, so it is read again after each local midnight.
  if (auto starts = day_starts(7, now)) {
    auto& trend = state.trend_read;
    if (!trend || trend->first != *starts) {
      trend.reset();
      if (auto days = state.read_trend(*starts))
        trend.emplace(std::move(*starts), std::move(*days));
    }
    if (trend) summary.trend = trend->second;
    failed = failed || !trend;
  }

  auto& newest = state.recent_read;
  // Reused while the limit is the same; a commit has already cleared it through refresh.
  if (!newest || newest->first != recent) {
    newest.reset();
    if (auto rows = state.read_recent(recent)) newest.emplace(recent, std::move(*rows));
  }
  if (newest) summary.recent = newest->second;
  failed = failed || !newest;

  // The pairs count every row since the week's bound, as the week's counts do, so they hold
  // as long as those do.
  auto& pairs = state.busiest_read;
  if (!pairs || pairs->limit != destinations ||
      !still_holds(pairs->bound, pairs->first, week_bound)) {
    pairs.reset();
    if (auto rows = state.read_busiest(week_bound, destinations)) {
      // The pairs' query gives no oldest row, so they are cached only with the windows'
      // week_first, which also fits this week_bound because windows are kept only while no row
      // lies between their bound and it. Without windows the rows are still returned but read
      // again next call.
      if (windows) {
        pairs.emplace(State::Busiest{week_bound, windows->week_first, destinations, *rows});
      }
      summary.destinations = std::move(*rows);
    } else {
      failed = true;
    }
  }
  if (pairs) summary.destinations = pairs->rows;

  // A query that failed may have met a replaced or damaged file: the next call opens afresh.
  if (failed) state.close();
  return summary;
}

// JSON numbers cannot be infinite or NaN, so such a value becomes null.
Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json to_json(const DecisionCounts& counts) {
  Json out = Json::object();
  out["blocked"] = counts.blocked;
  out["redacted"] = counts.redacted;
  out["allowed"] = counts.allowed;
  out["total"] = counts.total;
  return out;
}

Json to_json(const DayCount& day) {
  Json out = Json::object();
  out["total"] = day.total;
  out["blocked"] = day.blocked;
  return out;
}

// last_seen alone goes through finite_or_null; the counts are written as read.
Json to_json(const Destination& destination) {
  Json out = Json::object();
  out["app"] = text::utf8_lossy(destination.app);
  out["host"] = text::utf8_lossy(destination.host);
  out["tier"] = text::utf8_lossy(destination.tier);
  out["events"] = destination.events;
  out["last_seen"] = finite_or_null(destination.last_seen);
  out["blocked"] = destination.blocked;
  out["redacted"] = destination.redacted;
  return out;
}

}  // namespace qvn::desktop
