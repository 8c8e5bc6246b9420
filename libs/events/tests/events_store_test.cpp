// The events store against real SQLite files in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "captured_log.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::events {
namespace {

using qvn::testing::mode_of;
using qvn::testing::TempDir;

// Runs SQL on its own connection and returns the rows as "a|b" lines joined by "\n".
std::string sql(const std::filesystem::path& db_path, const std::string& statement) {
  // Opens a separate connection on each call, so what it reads is what another process would see
  // on disk, not the store's own open connection.
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  std::string out;
  char* message = nullptr;
  // Row callback: starts a new line before every row after the first and joins columns with "|",
  // writing NULL columns as the word NULL; for example, rows (1, NULL) and (2, 'a') give
  // "1|NULL\n2|a".
  auto collect = [](void* target, int n, char** values, char**) {
    auto* text = static_cast<std::string*>(target);
    if (!text->empty()) *text += "\n";
    for (int i = 0; i < n; ++i) {
      if (i > 0) *text += "|";
      *text += values[i] ? values[i] : "NULL";
    }
    return 0;
  };
  // On failure the rows are replaced by "error: " and SQLite's message, so tests can compare
  // against "" to mean the statement succeeded and returned no rows.
  if (sqlite3_exec(db, statement.c_str(), collect, &out, &message) != SQLITE_OK) {
    out = std::string("error: ") + (message ? message : "");
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return out;
}

// Starts from default_event and sets only decision, preview and ts; ts defaults to 1.0, so rows
// built here differ only in the fields a test sets.
Event event(std::string decision, std::string preview = "", double ts = 1.0) {
  Event e = default_event();
  e.decision = std::move(decision);
  e.preview = std::move(preview);
  e.ts = ts;
  return e;
}

// Each test gets a fresh temporary directory; the store sits in a subdirectory "s" that does not
// exist until the store creates it, and keeps 2000 rows.
class Store : public ::testing::Test {
 protected:
  TempDir dir;
  EventStore store{dir.path() / "s/events.db", 2000};
};

// With umask 022, files and directories would default to 0644 and 0755, so the 0700 and 0600
// checks below show the store sets these modes itself.
TEST_F(Store, SchemaJournalAndModes) {
  ::umask(022);
  EXPECT_TRUE(recent_events(store, std::nullopt, 10).empty());  // creates dir, file, table
  EXPECT_EQ(mode_of(store.path.parent_path()), 0700u);
  insert_event(store, event("allow"));
  EXPECT_EQ(sql(store.path, "select group_concat(name, ',') from pragma_table_info('events')"),
            "id,ts,host,app,surface,decision,threat,tier,preview,event_id,findings,resolution,"
            "local_score,path,unscanned");
  EXPECT_EQ(sql(store.path, "pragma journal_mode"), "wal");
  EXPECT_EQ(sql(store.path, "select group_concat(name, ',') from sqlite_master where type='index'"),
            "idx_events_ts,idx_events_stats");
  EXPECT_EQ(mode_of(store.path), 0600u);
  auto db = open_events_db(store.path);  // holds the journal files open while we look
  ASSERT_TRUE(db.ok());
  // The query makes the connection read the database, so its -wal and -shm files exist when their
  // modes are checked below.
  sqlite3_exec(db->get(), "select count(*) from events", nullptr, nullptr, nullptr);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path journal = store.path.native() + suffix;
    ASSERT_TRUE(std::filesystem::exists(journal)) << suffix;
    EXPECT_EQ(mode_of(journal), 0600u) << suffix;
  }
}

// With keep 5, six inserts take ids 1 to 6 and pruning drops id 1, leaving count 5 with ids 2 to
// 6.
TEST_F(Store, PrunesToKeep) {
  store.keep = 5;
  for (int i = 0; i < 6; ++i) insert_event(store, event("allow", "p" + std::to_string(i)));
  EXPECT_EQ(sql(store.path, "select count(*), min(id), max(id) from events"), "5|2|6");
  // Extreme keep values neither overflow nor misbehave.
  store.keep = std::numeric_limits<std::int64_t>::max();
  insert_event(store, event("allow"));
  EXPECT_EQ(sql(store.path, "select count(*), min(id), max(id) from events"), "6|2|7");
  store.keep = std::numeric_limits<std::int64_t>::min();
  insert_event(store, event("allow"));
  EXPECT_EQ(sql(store.path, "select count(*) from events"), "0");
}

// Decisions other than the lower-case known ones are not stored, and neither is the plain
// default_event: only the last four inserts appear as rows.
TEST_F(Store, NormalisesWhatItStores) {
  for (const char* dropped : {"Allow", "BLOCK", "", "deny"}) insert_event(store, event(dropped));
  insert_event(store, default_event());
  Event block = event("block");
  // Empty surface, tier and resolution are stored as desktop, web and engine; findings become a
  // JSON array with the quote escaped.
  block.surface = block.tier = block.resolution = "";
  block.findings = {"a", "b\""};
  insert_event(store, block);
  Event hold = event("hold");
  // A surface of one space is kept as it is, so only the empty text is replaced by the default.
  hold.surface = " ";
  hold.unscanned = {"image"};
  hold.findings = {"\xff"};  // not writable as JSON: stored as the empty text
  hold.local_score = 0.5;
  insert_event(store, hold);
  std::string long_preview;
  // Each "é" is two bytes, so the preview is 200 characters or 400 bytes; it is stored cut to 140
  // characters (280 bytes), so the cut counts characters and keeps whole UTF-8 sequences.
  for (int i = 0; i < 200; ++i) long_preview += "\xC3\xA9";
  insert_event(store, event("redact", long_preview));
  // A preview of exactly 140 characters is stored whole.
  std::string exact(140, 'x');
  insert_event(store, event("allow", exact));

  EXPECT_EQ(sql(store.path,
                "select decision, surface, tier, resolution, findings, unscanned, local_score, "
                "length(preview), length(cast(preview as blob)) from events order by id"),
            "block|desktop|web|engine|[\"a\",\"b\\\"\"]||NULL|0|0\n"
            "hold| |web|engine||[\"image\"]|0.5|0|0\n"
            "redact|desktop|web|engine|||NULL|140|280\n"
            "allow|desktop|web|engine|||NULL|140|140");
}

// The event keeps default_event's timestamp, which the store replaces with the current time.
TEST_F(Store, TimestampDefaultsToNow) {
  Event e = default_event();
  e.decision = "allow";
  // time() gives whole seconds, so the checks allow one second below and five above for a slow
  // run.
  double before = static_cast<double>(::time(nullptr));
  insert_event(store, e);
  auto rows = recent_events(store, std::nullopt, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows[0].ts, before - 1);
  EXPECT_LE(rows[0].ts, before + 5);
}

TEST_F(Store, ReadsNewestFirstWithFilterAndLimit) {
  // Ids 1 to 8; the holds are ids 1, 3, 5, 6, 7 and 8, so the five newest holds are 8, 7, 6, 5 and
  // 3.
  const char* decisions[] = {"hold", "allow", "hold", "block", "hold", "hold", "hold", "hold"};
  for (const char* d : decisions) insert_event(store, event(d));
  auto held = recent_events(store, Decision::hold, 5);
  ASSERT_EQ(held.size(), 5u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].decision, "hold");
    if (i > 0) {
      EXPECT_LT(held[i].id, held[i - 1].id);
    }
  }
  EXPECT_EQ(held[0].id, 8);
  auto all = recent_events(store, std::nullopt, 100);
  ASSERT_EQ(all.size(), 8u);
  // Newest first, index 4 of ids 8 down to 1 is id 4, the only block; an unset local_score reads
  // back as empty.
  EXPECT_EQ(all[4].decision, "block");
  EXPECT_EQ(all[4].surface, "desktop");
  EXPECT_EQ(all[4].resolution, "engine");
  EXPECT_FALSE(all[4].local_score);
  EXPECT_EQ(recent_events(store, Decision::redact, 10).size(), 0u);
  EXPECT_EQ(recent_events(store, std::nullopt, 0).size(), 0u);
  // SQLite treats a negative LIMIT as no limit, so -1 returns all eight rows, while 0 returns
  // none.
  EXPECT_EQ(recent_events(store, std::nullopt, -1).size(), 8u);  // SQLite: no limit
}

TEST_F(Store, RowMappingIsStrict) {
  for (int i = 0; i < 3; ++i) insert_event(store, event("allow"));
  // Row 3 gets optional columns of the wrong shape: findings that are not strings, unscanned that
  // is not JSON, blobs for event_id and resolution, and text for local_score; ts becomes an
  // integer.
  ASSERT_EQ(sql(store.path,
                "update events set findings='[1,2]', unscanned='plain words', "
                "event_id=x'41', resolution=x'41', local_score='x', ts=7 where id=3"),
            "");
  // The row still reads: wrong-shaped optional columns fall back to empty or to the default
  // resolution, and the integer ts is accepted as 7.0.
  auto rows = recent_events(store, std::nullopt, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].findings.empty());
  EXPECT_TRUE(rows[0].unscanned.empty());
  EXPECT_EQ(rows[0].event_id, "");
  EXPECT_EQ(rows[0].resolution, "engine");
  EXPECT_FALSE(rows[0].local_score);
  EXPECT_EQ(rows[0].ts, 7.0);

  // A required column of another type anywhere in the range spoils the whole list.
  sql(store.path, "update events set host=x'00ff' where id=1");
  // Host is required, and a blob in row 1 makes a range that includes row 1 return nothing; limit
  // 2 stops at rows 3 and 2, so it still returns both.
  EXPECT_TRUE(recent_events(store, std::nullopt, 100).empty());
  EXPECT_EQ(recent_events(store, std::nullopt, 2).size(), 2u);
  // Text in the required ts column spoils the list in the same way.
  sql(store.path, "update events set host='h', ts='soon' where id=1");
  EXPECT_TRUE(recent_events(store, std::nullopt, 100).empty());
}

// The events table as the first release created it, without its closing parenthesis.
constexpr const char* kFirstReleaseTable =
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL NOT NULL, "
    "host TEXT NOT NULL DEFAULT '', app TEXT NOT NULL DEFAULT '', surface TEXT NOT NULL "
    "DEFAULT 'desktop', decision TEXT NOT NULL, threat TEXT NOT NULL DEFAULT '', tier TEXT "
    "NOT NULL DEFAULT 'web', preview TEXT NOT NULL DEFAULT '', event_id TEXT NOT NULL "
    "DEFAULT '', findings TEXT NOT NULL DEFAULT ''";

// The first-release table has eleven columns; a read adds resolution, local_score, path and
// unscanned, giving fifteen, and the old row gets the defaults engine and no score.
TEST_F(Store, MigratesALegacyTable) {
  std::filesystem::create_directories(store.path.parent_path());
  sql(store.path, std::string(kFirstReleaseTable) + ");" +
                      "INSERT INTO events(ts, decision) VALUES (1.5, 'block');");
  auto rows = recent_events(store, std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ts, 1.5);
  EXPECT_EQ(rows[0].resolution, "engine");
  EXPECT_FALSE(rows[0].local_score);
  EXPECT_TRUE(rows[0].unscanned.empty());
  EXPECT_EQ(sql(store.path, "select count(*) from pragma_table_info('events')"), "15");
}

// Only path and unscanned are missing here; the existing local_score value survives, and the
// column order matches a freshly created table.
TEST_F(Store, MigratesAPartlyMigratedTable) {
  std::filesystem::create_directories(store.path.parent_path());
  sql(store.path, std::string(kFirstReleaseTable) +
                      ", resolution TEXT NOT NULL DEFAULT 'engine', local_score REAL);"
                      "INSERT INTO events(ts, decision, local_score) VALUES (2.5, 'allow', 0.25);");
  auto rows = recent_events(store, std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].local_score, 0.25);
  EXPECT_EQ(sql(store.path, "select group_concat(name, ',') from pragma_table_info('events')"),
            "id,ts,host,app,surface,decision,threat,tier,preview,event_id,findings,resolution,"
            "local_score,path,unscanned");
}

TEST_F(Store, UnopenableStoreIsSilent) {
  // create_directories also creates the temporary directory itself; removing "f" and writing a
  // regular file in its place makes "f/e.db" impossible to create.
  std::filesystem::create_directories(dir.path() / "f");
  std::filesystem::remove(dir.path() / "f");
  std::FILE* f = std::fopen((dir.path() / "f").c_str(), "w");
  std::fclose(f);
  EventStore blocked{dir.path() / "f/e.db", 2000};
  // Neither the insert nor the read throws: the event is lost and the read is empty.
  insert_event(blocked, event("allow"));
  EXPECT_TRUE(recent_events(blocked, std::nullopt, 10).empty());
  EXPECT_FALSE(open_events_db(dir.path() / "f/e.db").ok());
  // The path has 11 bytes with a NUL after "/tmp/a", and it is refused.
  EXPECT_FALSE(open_events_db(std::string("/tmp/a\0b.db", 11)).ok());
}

TEST_F(Store, RecoversWhenTheDatabaseIsRemoved) {
  insert_event(store, event("allow"));
  // Removes the database and both journal files while the store may still hold them.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((store.path.native() + suffix).c_str());
  // The next insert creates a new file and table with mode 0600, so only the block row is found.
  insert_event(store, event("block"));
  auto rows = recent_events(store, std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].decision, "block");
  EXPECT_EQ(mode_of(store.path), 0600u);
  // A reader after removal also gets its table back.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((store.path.native() + suffix).c_str());
  EXPECT_TRUE(recent_events(store, std::nullopt, 10).empty());
  EXPECT_EQ(sql(store.path, "select count(*) from events"), "0");
}

TEST_F(Store, FollowsADatabaseReplacedUnderIt) {
  insert_event(store, event("allow"));
  const std::filesystem::path other = dir.path() / "s/other.db";
  // An empty file renamed over events.db replaces the file the store had open; the insert writes
  // into the new file, creating its table, and the earlier allow row goes with the old file.
  std::FILE* empty = std::fopen(other.c_str(), "w");
  std::fclose(empty);
  std::filesystem::rename(other, store.path);
  insert_event(store, event("block"));
  EXPECT_EQ(sql(store.path,
                "select group_concat(decision) from (select decision from events order by id)"),
            "block");
}

// A store put in place of events.db while this process holds its connection keeps its own rows:
// the journal of the file it replaced is not played over it.
TEST_F(Store, AStoreMovedOverItKeepsItsRows) {
  // Fills the current file so the replaced store has rows and journal content of its own.
  for (int i = 0; i < 50; ++i) insert_event(store, event("allow"));
  const std::filesystem::path other = dir.path() / "s/other.db";
  // VACUUM INTO writes a standalone copy, which is then cut to ids 1 to 4 marked kept before being
  // moved into place.
  ASSERT_EQ(sql(store.path, "VACUUM INTO '" + other.string() + "'"), "");
  ASSERT_EQ(sql(other, "DELETE FROM events WHERE id > 4; UPDATE events SET decision = 'kept'"), "");
  std::filesystem::rename(other, store.path);
  insert_event(store, event("block"));
  // Only the moved-in rows plus the new block appear, and integrity_check passes, so the old
  // journal was not applied to the new file.
  EXPECT_EQ(sql(store.path,
                "select group_concat(decision) from (select decision from events order by id)"),
            "kept,kept,kept,kept,block");
  EXPECT_EQ(sql(store.path, "pragma integrity_check"), "ok");
}

// Once no row has come for a second, the journal is emptied into events.db: a store moved over
// it then is read as it is by another process (the shell), not with this one's journal on top.
TEST_F(Store, AnIdleStoreLeavesNoJournalToPlayOverAReplacement) {
  for (int i = 0; i < 50; ++i) insert_event(store, event("allow"));
  const std::filesystem::path journal = store.path.string() + "-wal";
  // Polls every 50 ms for up to ten seconds until the -wal file has been emptied to size zero.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::file_size(journal) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(std::filesystem::file_size(journal), 0u);
  const std::filesystem::path other = dir.path() / "s/other.db";
  ASSERT_EQ(sql(store.path, "VACUUM INTO '" + other.string() + "'"), "");
  ASSERT_EQ(sql(other, "DELETE FROM events WHERE id > 4; UPDATE events SET decision = 'kept'"), "");
  std::filesystem::rename(other, store.path);
  EXPECT_EQ(sql(store.path,
                "select group_concat(decision) from (select decision from events order by id)"),
            "kept,kept,kept,kept");
  insert_event(store, event("block"));
  EXPECT_EQ(sql(store.path,
                "select group_concat(decision) from (select decision from events order by id)"),
            "kept,kept,kept,kept,block");
}

// Every insert after the first uses the connection the first one opened, so events are
// stored while the process has no descriptor to spare.
TEST_F(Store, StoresEventsWhileDescriptorsRunOut) {
  // Opens the writer's connection while descriptors are still free.
  open_event_writer(store);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low = old_limit;
  // Lowers the soft limit to at most 128, so using up every descriptor takes few opens.
  low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 128);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // errno is saved at once, before the inserts below can change it.
  const int exhausted = errno;
  for (int i = 0; i < 20; ++i) insert_event(store, event(i % 2 ? "block" : "allow"));
  // Descriptors and the old limit are restored before any ASSERT, so a failure does not return
  // early and leave the process without descriptors.
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_EQ(exhausted, EMFILE);
  EXPECT_EQ(sql(store.path, "select count(*) from events"), "20");
}

TEST_F(Store, ReportsOncePerRunOfLostEvents) {
  test_log::CapturedLog captured;
  ASSERT_TRUE(captured.ok());
  std::filesystem::create_directories(dir.path());
  std::FILE* f = std::fopen((dir.path() / "f").c_str(), "w");
  std::fclose(f);
  const EventStore blocked{dir.path() / "f/e.db", 2000};
  // The three failures log one message, and the next successful insert, into a different store,
  // reports all three, so the count of lost events spans stores.
  for (int i = 0; i < 3; ++i) insert_event(blocked, event("allow"));
  insert_event(store, event("allow"));
  // A new run of two failures logs again and is reported as 2 on the next success, so there are
  // two failure messages in all.
  for (int i = 0; i < 2; ++i) insert_event(blocked, event("allow"));
  insert_event(store, event("block"));
  const std::string logged = captured.text();
  EXPECT_EQ(test_log::count_of(logged, "events could not be stored in " + blocked.path.string()),
            2u)
      << logged;
  EXPECT_EQ(test_log::count_of(logged, "events are stored again in " + store.path.string() +
                                           "; 3 could not be stored before"),
            1u)
      << logged;
  EXPECT_EQ(test_log::count_of(logged, "events are stored again in " + store.path.string() +
                                           "; 2 could not be stored before"),
            1u)
      << logged;
  EXPECT_EQ(sql(store.path, "select count(*) from events"), "2");
}

TEST_F(Store, ThreadsInsertWithoutLoss) {
  // All threads share one store object; 4 × 50 = 200 rows, and max(id) of 200 shows no insert was
  // lost.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) insert_event(store, event("allow"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sql(store.path, "select count(*), max(id) from events"), "200|200");
}

TEST(EventHelpers, DefaultsAndLists) {
  // The helper marks an event that could not reach the engine: a hold with resolution
  // engine-unreachable, default surface and tier, and the request path kept.
  Event unreachable = engine_unreachable_event("h", "App", "/v1/x");
  EXPECT_EQ(unreachable.decision, "hold");
  EXPECT_EQ(unreachable.resolution, "engine-unreachable");
  EXPECT_EQ(unreachable.threat, "");
  EXPECT_EQ(unreachable.surface, "desktop");
  EXPECT_EQ(unreachable.tier, "web");
  EXPECT_EQ(unreachable.path, "/v1/x");
  EXPECT_EQ(default_resolution(), "engine");
  EXPECT_EQ(parse_string_list(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  // Only a complete JSON array of strings parses; empty text, numbers, plain words, an object, a
  // bare string, an unterminated array or a null element each give an empty list.
  for (const char* bad : {"", "[1,2]", "plain words", "{}", "\"a\"", "[\"a\"", "[\"a\",null]"}) {
    EXPECT_TRUE(parse_string_list(bad).empty()) << bad;
  }
}

}  // namespace
}  // namespace qvn::events
