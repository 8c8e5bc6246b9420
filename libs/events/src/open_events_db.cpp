// Opening the events database and making its schema current once per path per process.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "migrated_paths.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "sqlite_util.hpp"

namespace qvn::events {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr const char* kJournalMode = "PRAGMA journal_mode='WAL'";

constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    ts REAL NOT NULL,\n"
    "    host TEXT NOT NULL DEFAULT '',\n"
    "    app TEXT NOT NULL DEFAULT '',\n"
    "    surface TEXT NOT NULL DEFAULT 'desktop',\n"
    "    decision TEXT NOT NULL,\n"
    "    threat TEXT NOT NULL DEFAULT '',\n"
    "    tier TEXT NOT NULL DEFAULT 'web',\n"
    "    preview TEXT NOT NULL DEFAULT '',\n"
    "    event_id TEXT NOT NULL DEFAULT '',\n"
    "    findings TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts DESC);";

// Covers every statistics query of the desktop shell (time windows by decision, and pairs of
// app and host with their tier), so that they read the index alone instead of looking up each
// row in the table. Writers of any version keep it up to date, as SQLite maintains every
// index on insert and delete; readers that do not know it are unaffected.
constexpr const char* kCreateStatsIndex =
    "CREATE INDEX IF NOT EXISTS idx_events_stats ON events(ts, decision, app, host, tier)";

// Columns added after the first release, in the order they were added.
struct AddedColumn {
  const char* name;
  const char* sql;
};
constexpr AddedColumn kAddedColumns[] = {
    {"resolution", "ALTER TABLE events ADD COLUMN resolution TEXT NOT NULL DEFAULT 'engine'"},
    {"local_score", "ALTER TABLE events ADD COLUMN local_score REAL"},
    {"path", "ALTER TABLE events ADD COLUMN path TEXT NOT NULL DEFAULT ''"},
    {"unscanned", "ALTER TABLE events ADD COLUMN unscanned TEXT NOT NULL DEFAULT ''"},
};

// Paths whose schema this process has made current, compared byte for byte.
struct MigratedPaths {
  std::mutex mutex;
  std::set<std::string> paths;
};

// Never destroyed: the process's writer may still open the store while the process exits.
MigratedPaths& migrated_paths() {
  static MigratedPaths& instance = *new MigratedPaths;
  return instance;
}

// The names of the events table's columns, read from the schema.
Result<std::set<std::string>> event_columns(sqlite3* db) {
  auto statement = detail::prepare(db, "SELECT name FROM pragma_table_info('events')");
  if (!statement.ok()) return statement.error();
  std::set<std::string> names;
  for (int rc = detail::step(statement->get()); rc != SQLITE_DONE;
       rc = sqlite3_step(statement->get())) {
    if (rc != SQLITE_ROW) return detail::sqlite_error(db);
    names.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0)));
  }
  return names;
}

// Adds one column. Another process that opens the store at the same time may add it first;
// the column being there afterwards is what counts. Its change may show as early as the
// statement's preparation ("duplicate column name"), as SQLite then reads the new schema.
Result<void> add_column(sqlite3* db, const AddedColumn& column) {
  Result<void> added = [&]() -> Result<void> {
    auto statement = detail::prepare(db, column.sql);
    if (!statement.ok()) return statement.error();
    if (detail::step(statement->get()) == SQLITE_DONE) return ok();
    return detail::sqlite_error(db);
  }();
  if (added.ok()) return added;
  auto columns = event_columns(db);
  if (columns.ok() && columns->count(column.name) != 0) return ok();
  return added;
}

Result<void> make_schema_current(sqlite3* db) {
  if (auto r = detail::exec(db, kJournalMode); !r.ok()) return r;
  if (auto r = detail::exec(db, kCreateSchema); !r.ok()) return r;
  // Only a speed-up: a store without it reads the same, so a failure is not one of the open.
  (void)detail::exec(db, kCreateStatsIndex);
  auto columns = event_columns(db);
  if (!columns.ok()) return columns.error();
  for (const AddedColumn& column : kAddedColumns) {
    if (columns->count(column.name) != 0) continue;
    if (auto r = add_column(db, column); !r.ok()) return r;
  }
  return ok();
}

// Creates a missing database file with mode 0600 so that SQLite, which gives its
// journal files the database's mode, never leaves the store readable by others.
void create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// SQLite reads a name that starts with "file:" as a URI (with query parameters); a
// relative path never should be, so it is anchored to the working directory.
std::string sqlite_file_name(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.starts_with("file:")) return "./" + name;
  return name;
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

namespace detail {
void forget_migrated_path(const std::filesystem::path& path) {
  MigratedPaths& migrated = migrated_paths();
  std::lock_guard lock(migrated.mutex);
  migrated.paths.erase(path.native());
}
}  // namespace detail

Result<EventsDb> open_events_db(const std::filesystem::path& path) {
  (void)ensure_private_dir(path);
  if (path_has_nul(path)) return nul_in_path_error();
  create_private_file(path);

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(sqlite_file_name(path).c_str(), &raw, kOpenFlags, nullptr);
  EventsDb db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Error(sqlite3_errstr(rc));
    return detail::sqlite_error(db.get());
  }
  if (sqlite3_busy_timeout(db.get(), static_cast<int>(detail::kBusyTimeout.count())) != SQLITE_OK) {
    return detail::sqlite_error(db.get());
  }
  // Under the write-ahead journal, NORMAL keeps the database consistent and spares every
  // insert a disk flush (an event costs a fraction of a millisecond instead of tens);
  // only the newest rows can be lost to a power failure. A failure here changes nothing.
  sqlite3_exec(db.get(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);

  MigratedPaths& migrated = migrated_paths();
  std::lock_guard lock(migrated.mutex);
  if (migrated.paths.count(path.native()) != 0) return db;
  if (auto schema = make_schema_current(db.get()); !schema.ok()) return schema.error();
  migrated.paths.insert(path.native());
  return db;
}

Result<EventsDb> open_events_db_with_table(const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    auto db = open_events_db(path);
    if (!db.ok() || attempt > 0) return db;
    sqlite3_stmt* probe = nullptr;
    int rc = sqlite3_prepare_v2(db->get(), "SELECT 1 FROM events", -1, &probe, nullptr);
    sqlite3_finalize(probe);
    if (rc == SQLITE_OK || !detail::is_missing_table(detail::sqlite_error(db->get()))) return db;
    detail::forget_migrated_path(path);
  }
}

}  // namespace qvn::events
