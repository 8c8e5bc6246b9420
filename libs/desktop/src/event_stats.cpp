#include "qvnimbrel/desktop/event_stats.hpp"

#include <sqlite3.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <string_view>

#include "qvnimbrel/base/text.hpp"

namespace qvn::desktop {

namespace {

constexpr double kDay = 86400.0;

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

Statement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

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
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

std::optional<std::int64_t> integer_column(sqlite3_stmt* statement, int index) {
  if (index < 0 || sqlite3_column_type(statement, index) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(statement, index);
}

// An integer where NULL reads as 0.
std::optional<std::int64_t> count_column(sqlite3_stmt* statement, int index) {
  if (index >= 0 && sqlite3_column_type(statement, index) == SQLITE_NULL) return 0;
  return integer_column(statement, index);
}

std::optional<double> real_column(sqlite3_stmt* statement, int index) {
  if (index < 0) return std::nullopt;
  const int type = sqlite3_column_type(statement, index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_double(statement, index);
}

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
  y -= m <= 2;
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

}  // namespace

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
    if (found && *found == at) continue;
    found = at;
    ++distinct;
  }
  if (distinct != 1) return std::nullopt;
  return static_cast<std::int64_t>(*found);
}

DecisionCounts events_by_decision(const events::EventStore& store, std::optional<double> bound,
                                  TimePoint now) {
  auto db = events::open_events_db_with_table(store.path);
  if (!db) return {};
  return count_decisions(db->get(), bound.value_or(unix_seconds(now) - kDay))
      .value_or(DecisionCounts{});
}

std::vector<DayCount> events_per_day(const events::EventStore& store, std::int64_t days,
                                     TimePoint now) {
  auto db = events::open_events_db_with_table(store.path);
  if (!db) return {};
  Statement statement = prepare(db->get(),
                                "SELECT COUNT(*) c, SUM(CASE WHEN decision='block' THEN 1 ELSE "
                                "0 END) b FROM events WHERE ts >= ?1 AND ts < ?2 AND decision "
                                "IN ('allow', 'redact', 'block')");
  if (!statement || days < 1) return {};
  const std::time_t now_seconds = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  if (localtime_r(&now_seconds, &today) == nullptr) return {};
  const std::int64_t today_days =
      days_from_civil(today.tm_year + 1900, static_cast<unsigned>(today.tm_mon + 1),
                      static_cast<unsigned>(today.tm_mday));
  std::vector<DayCount> result;
  for (std::int64_t k = days - 1; k >= 0; --k) {
    const CivilDate date = civil_from_days(today_days - k);
    const auto midnight = local_midnight(static_cast<int>(date.year), date.month, date.day);
    auto day = count_day(statement.get(), midnight ? static_cast<double>(*midnight) : 0.0);
    if (!day) return {};
    result.push_back(*day);
  }
  return result;
}

std::vector<Destination> events_by_app(const events::EventStore& store, std::optional<double> bound,
                                       std::int64_t limit) {
  auto db = events::open_events_db_with_table(store.path);
  if (!db) return {};
  return busiest_pairs(db->get(), bound.value_or(0.0), limit).value_or(std::vector<Destination>{});
}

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
