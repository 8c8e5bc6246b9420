/*
 * Reads and writes rows of the events table. A write turns an Event into its stored form and hands
 * it to the process-wide writer, at once or queued; an event whose decision text is not one of the
 * four known ones is dropped. A read opens a fresh connection per call through with_connection,
 * which sets the schema up again and retries once if the table has vanished. Each row is mapped by
 * column name, so a file that lacks the later columns still reads.
 */
#include "qvnimbrel/events/events_store.hpp"

#include <chrono>
#include <map>

#include "event_writer.hpp"
#include "migrated_paths.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "sqlite_util.hpp"

namespace qvn::events {
namespace {

constexpr const char* kRecent = "SELECT * FROM events ORDER BY id DESC LIMIT ?1";
constexpr const char* kRecentFiltered =
    "SELECT * FROM events WHERE decision = ?1 ORDER BY id DESC LIMIT ?2";

bool is_known_decision(std::string_view decision) {
  return parse_decision(decision).has_value();
}

// The stored text of a list: "" when empty or not writable as JSON, else compact JSON.
std::string list_text(const std::vector<std::string>& list) {
  if (list.empty()) return {};
  Json array = Json::array();
  for (const std::string& item : list) array.push_back(item);
  auto written = write_json(array);
  return written.ok() ? *written : std::string();
}

double now_seconds() {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of a negative time.
  if (since_epoch.count() < 0) return 0.0;
  auto secs = duration_cast<seconds>(since_epoch);
  // This is the remainder below one second: 1.5 s since the epoch gives secs 1 and nanos
  // 500000000, which returns 1.5.
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so `value` need not outlive the statement;
  // the explicit size means no terminating NUL is needed.
  sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Runs `operation` on a fresh connection. When the table has vanished (events.db was
// removed while this process ran), the schema is set up again and the operation is
// retried once.
template <class T, class Operation>
Result<T> with_connection(const std::filesystem::path& path, Operation operation) {
  // The loop runs at most twice: attempt 1 happens only after attempt 0 failed with a missing
  // table.
  for (int attempt = 0;; ++attempt) {
    auto db = open_events_db(path);
    if (!db.ok()) return db.error();
    Result<T> result = operation(db->get());
    // Any other error, and any result of the second attempt, is returned as it is.
    if (result.ok() || attempt > 0 || !detail::is_missing_table(result.error())) return result;
    // Dropping the path from the migrated set makes the next open_events_db run the schema setup,
    // which recreates the table.
    detail::forget_migrated_path(path);
  }
}

std::optional<std::string> column_text(sqlite3_stmt* s, int index) {
  // An absent column (index -1), NULL or a non-text value gives nullopt, so callers can tell a
  // missing value from an empty one.
  if (index < 0 || sqlite3_column_type(s, index) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  int size = sqlite3_column_bytes(s, index);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

}  // namespace

std::string_view decision_text(Decision decision) {
  switch (decision) {
    case Decision::block:
      return "block";
    case Decision::redact:
      return "redact";
    case Decision::allow:
      return "allow";
    case Decision::hold:
      return "hold";
  }
  // Reached only for a value outside the four enumerators; parse_decision never maps "" back to a
  // Decision.
  return "";
}

std::optional<Decision> parse_decision(std::string_view text) {
  // Parsing goes through decision_text, so the two directions cannot disagree.
  for (Decision d : {Decision::block, Decision::redact, Decision::allow, Decision::hold}) {
    if (text == decision_text(d)) return d;
  }
  return std::nullopt;
}

Event default_event() {
  Event event;
  event.surface = "desktop";
  event.tier = "web";
  event.resolution = default_resolution();
  return event;
}

Event engine_unreachable_event(std::string host, std::string app, std::string path) {
  Event event = default_event();
  event.decision = std::string(decision_text(Decision::hold));
  event.resolution = "engine-unreachable";
  event.host = std::move(host);
  event.app = std::move(app);
  event.path = std::move(path);
  return event;
}

std::string default_resolution() {
  return "engine";
}

std::vector<std::string> parse_string_list(std::string_view value) {
  // An empty string is how an empty list is stored. A non-array value, or a single non-string
  // item, rejects the whole list rather than keeping part of it.
  if (value.empty()) return {};
  auto parsed = read_json(value);
  if (!parsed.ok() || !parsed->value.is_array()) return {};
  std::vector<std::string> list;
  for (const Json& item : parsed->value) {
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

namespace {

// The stored form of an event; its preview is cut here, so the full text is never copied.
detail::StoredEvent stored_form(const Event& event) {
  detail::StoredEvent stored;
  Event& kept = stored.event;
  kept.local_score = event.local_score;
  kept.decision = event.decision;
  kept.host = event.host;
  kept.app = event.app;
  kept.surface = event.surface;
  kept.threat = event.threat;
  kept.tier = event.tier;
  kept.event_id = event.event_id;
  kept.resolution = event.resolution;
  kept.path = event.path;
  stored.unscanned = list_text(event.unscanned);
  stored.findings = list_text(event.findings);
  // Only the first kPreviewChars characters, as text::take_chars counts them, are stored.
  stored.preview = std::string(text::take_chars(event.preview, kPreviewChars));
  // An event without a timestamp gets the current time.
  stored.ts = event.ts ? *event.ts : now_seconds();
  return stored;
}

}  // namespace

void insert_event(const EventStore& store, const Event& event) {
  // An unknown decision is dropped silently, with no row and no log line.
  if (!is_known_decision(event.decision)) return;
  // A failure is logged by the writer.
  (void)detail::process_writer().write(store, stored_form(event));
}

void insert_event_async(const EventStore& store, const Event& event, std::function<void()> stored) {
  if (!is_known_decision(event.decision)) {
    // The callback still runs for a dropped event, so a caller waiting on it is not left waiting.
    if (stored) stored();
    return;
  }
  detail::WriteDone done;
  // The write's result is discarded, so `stored` learns only that the write finished, not whether
  // it succeeded.
  if (stored) done = [stored = std::move(stored)](const Result<void>&) { stored(); };
  detail::process_writer().write_or_submit(store, stored_form(event), std::move(done));
}

void expect_event(const EventStore& store) {
  detail::process_writer().expect_row(store);
}

void open_event_writer(const EventStore& store) {
  (void)detail::process_writer().open(store);
}

Result<EventRow> event_from_row(sqlite3_stmt* s) {
  // Columns are looked up by name, so SELECT * works whatever their order and whichever added
  // columns the file has.
  std::map<std::string, int, std::less<>> columns;
  for (int i = 0, n = sqlite3_column_count(s); i < n; ++i) {
    // With duplicate names, emplace keeps the first index.
    if (const char* name = sqlite3_column_name(s, i)) columns.emplace(name, i);
  }
  auto index = [&](std::string_view name) {
    auto it = columns.find(name);
    return it == columns.end() ? -1 : it->second;
  };
  auto missing = [](std::string_view column) {
    return Error("column `" + std::string(column) + "` is missing or has another type");
  };

  EventRow row;
  int id = index("id");
  if (id < 0 || sqlite3_column_type(s, id) != SQLITE_INTEGER) return missing("id");
  row.id = sqlite3_column_int64(s, id);
  int ts = index("ts");
  if (ts < 0) return missing("ts");
  int ts_type = sqlite3_column_type(s, ts);
  // An integer ts is accepted too and read as a double.
  if (ts_type != SQLITE_FLOAT && ts_type != SQLITE_INTEGER) return missing("ts");
  row.ts = sqlite3_column_double(s, ts);

  const std::pair<const char*, std::string EventRow::*> required[] = {
      {"host", &EventRow::host},       {"app", &EventRow::app},
      {"surface", &EventRow::surface}, {"decision", &EventRow::decision},
      {"threat", &EventRow::threat},   {"tier", &EventRow::tier},
      {"preview", &EventRow::preview},
  };
  for (const auto& [name, field] : required) {
    auto value = column_text(s, index(name));
    if (!value) return missing(name);
    row.*field = std::move(*value);
  }
  // Columns that older files may lack fall back to defaults when absent or not text, so those
  // files still read.
  row.event_id = column_text(s, index("event_id")).value_or("");
  row.resolution = column_text(s, index("resolution")).value_or(default_resolution());
  row.findings = parse_string_list(column_text(s, index("findings")).value_or(""));
  row.unscanned = parse_string_list(column_text(s, index("unscanned")).value_or(""));
  int score = index("local_score");
  // Only a REAL value is taken; NULL or an integer leaves local_score as EventRow defaults it.
  if (score >= 0 && sqlite3_column_type(s, score) == SQLITE_FLOAT) {
    row.local_score = sqlite3_column_double(s, score);
  }
  return row;
}

std::vector<EventRow> recent_events(const EventStore& store, DecisionFilter filter,
                                    std::int64_t limit) {
  auto rows = with_connection<std::vector<EventRow>>(
      store.path, [&](sqlite3* db) -> Result<std::vector<EventRow>> {
        // The two queries number their placeholders differently (the limit is ?1 or ?2), so the
        // binds below must match the query chosen.
        auto query = detail::prepare(db, filter ? kRecentFiltered : kRecent);
        if (!query.ok()) return query.error();
        sqlite3_stmt* s = query->get();
        if (filter) {
          bind_text(s, 1, decision_text(*filter));
          sqlite3_bind_int64(s, 2, limit);
        } else {
          sqlite3_bind_int64(s, 1, limit);
        }
        std::vector<EventRow> out;
        // Only this first step retries SQLITE_BUSY, for up to kBusyTimeout; later steps use plain
        // sqlite3_step.
        int rc = detail::step(s, detail::kBusyTimeout);  // the first step takes the lock
        for (; rc == SQLITE_ROW; rc = sqlite3_step(s)) {
          auto row = event_from_row(s);
          if (!row.ok()) return std::vector<EventRow>{};  // one bad row spoils the list
          out.push_back(std::move(*row));
        }
        if (rc != SQLITE_DONE) return detail::sqlite_error(db);
        return out;
      });
  // Any failure yields an empty list, the same as an empty store.
  return rows.ok() ? std::move(*rows) : std::vector<EventRow>{};
}

}  // namespace qvn::events
