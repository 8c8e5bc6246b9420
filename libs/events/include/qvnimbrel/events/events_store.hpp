// The events store: one SQLite row per decision of the interception proxy, pruned to the
// newest `keep` rows. A best-effort record: writers never see a failure (it is logged),
// readers get an empty list when the store cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qvn::events {

struct EventStore {
  std::filesystem::path path;  // events.db in the state directory
  std::int64_t keep = 2000;    // rows kept after each insert
};

// What a writer hands to insert_event.
struct Event {
  std::optional<double> local_score;
  std::optional<double> ts;  // seconds since the epoch; absent: the time of the insert
  std::string decision;      // "allow", "redact", "block" or "hold"; others are dropped
  std::string host;
  std::string app;
  std::string surface;  // empty means "desktop"
  std::string threat;
  std::string tier;     // empty means "web"
  std::string preview;  // only the first 140 characters are stored
  std::string event_id;
  std::vector<std::string> findings;
  std::vector<std::string> unscanned;
  std::string resolution;  // empty means "engine"
  std::string path;
};

// What readers get back for one row (the path column is not read).
struct EventRow {
  std::int64_t id = 0;
  double ts = 0.0;
  std::string host;
  std::string app;
  std::string surface;
  std::string decision;
  std::string threat;
  std::string tier;
  std::string preview;
  std::string event_id;
  std::vector<std::string> findings;
  std::vector<std::string> unscanned;
  std::string resolution;
  std::optional<double> local_score;
};

// What happened to a prompt; the one decision type of the agent (the pipeline decides, the
// store keeps and filters, the demo feed shows). Its wire text is "block", "redact", "allow"
// or "hold".
enum class Decision : std::uint8_t { block, redact, allow, hold };
using DecisionFilter = std::optional<Decision>;
std::string_view decision_text(Decision decision);
// The decision a wire text names exactly; nothing for any other text.
std::optional<Decision> parse_decision(std::string_view text);

inline constexpr std::size_t kPreviewChars = 140;

// surface "desktop", tier "web", resolution "engine", everything else empty.
Event default_event();
// The default event with decision "hold" and resolution "engine-unreachable".
Event engine_unreachable_event(std::string host, std::string app, std::string path);
std::string default_resolution();
// The empty text or anything but a JSON array of strings gives the empty list.
std::vector<std::string> parse_string_list(std::string_view text);

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
// One connection, closed when it goes out of scope; used by one thread only.
using EventsDb = std::unique_ptr<sqlite3, SqliteCloser>;

// Opens the database (creating the private directory and, with mode 0600, the file) and
// makes its schema current once per path per process. The error carries SQLite's message.
Result<EventsDb> open_events_db(const std::filesystem::path& path);

// open_events_db for a caller that queries the table itself: when the table has vanished
// since this process made the schema (events.db removed or replaced meanwhile), the
// schema is made again.
Result<EventsDb> open_events_db_with_table(const std::filesystem::path& path);

// Stores one event and prunes to `keep` rows. The caller never sees a failure; the first
// of a run of failures is logged as a warning. Every insert of the process goes through
// one writer thread with one long-lived connection (opened again when the path changes or
// its file was removed or replaced), so an insert needs no new descriptor and no journal
// checkpoint; the rows that arrive while a transaction commits are written together in the
// next one. Waits until the row is written: on file I/O and, while other processes hold the
// database lock, for up to about 10 s: call it from a blocking pool or a dedicated thread,
// never from an event-loop thread.
void insert_event(const EventStore& store, const Event& event);

// insert_event without the wait for a busy writer. At low load (no row being written or
// queued, and few handed over in the last moments), the row is written on the calling thread and
// `stored` runs there before this returns: one commit, never a wait for another process's lock.
// Otherwise (also when the database is locked, or the row cannot be written at once) the row is
// queued, this returns at once, and `stored` runs on the writer thread once the row is written
// (or could not be). It runs at once for an event that is dropped. `stored` must not block.
void insert_event_async(const EventStore& store, const Event& event, std::function<void()> stored);

// An event for `store` is likely soon (a prompt is being inspected). When the store has been idle
// long enough for its journal to be emptied into the file, the writer thread starts the journal
// again now, so that the event's own commit, which the request waits for, does not wait for the
// disk: the first commit into an empty journal does. Returns at once; cheap while events come.
void expect_event(const EventStore& store);

// Opens the writer connection of insert_event now rather than at the first insert, so
// that a process about to open many descriptors holds the store's first. A failure is
// logged and the next insert tries again. Blocks like insert_event.
void open_event_writer(const EventStore& store);

// The newest rows first, at most `limit`, optionally of one decision. Empty on any
// failure, including one row that cannot be read.
std::vector<EventRow> recent_events(const EventStore& store, DecisionFilter filter,
                                    std::int64_t limit);

// Maps the current row of a statement over the events table; columns found by name.
Result<EventRow> event_from_row(sqlite3_stmt* statement);

}  // namespace qvn::events
