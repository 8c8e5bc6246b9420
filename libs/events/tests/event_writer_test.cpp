// The group-commit writer against real SQLite files: rows queued while a transaction commits
// go into the next one, each waiter hears of its row only once another connection can read
// it, a failure reaches every waiter, and the writer drains its queue when it is destroyed.
// A row handed to an idle writer is written on the caller's thread, in order with the rest.
#include "event_writer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "sqlite_util.hpp"

namespace qvn::events::detail {
namespace {

using qvn::testing::TempDir;

// The rows whose preview is `preview`, read on a connection of its own.
int rows_with_preview(const std::filesystem::path& db_path, const std::string& preview) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM events WHERE preview = ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, preview.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) == SQLITE_ROW) count = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return count;
}

std::string scalar(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(
      db, sql.c_str(),
      [](void* target, int, char** values, char**) {
        *static_cast<std::string*>(target) = values[0] ? values[0] : "NULL";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

StoredEvent row(const std::string& preview) {
  StoredEvent stored;
  stored.event = default_event();
  stored.event.decision = "allow";
  stored.preview = preview;
  stored.ts = 1.0;
  return stored;
}

// How many of this process's descriptors are open on the file now at `path`.
int descriptors_on(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return -1;
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      ++count;
    }
  }
  return count;
}

// Holds the writer thread inside the waiter of a first row until released, so that the rows
// queued meanwhile are written together in the next transaction.
class HeldWriter {
 public:
  HeldWriter(EventWriter& writer, const EventStore& store) {
    std::shared_future<void> gate = release_.get_future().share();
    writer.submit(store, row("first"), [this, gate](const Result<void>&) {
      holding_.set_value();
      gate.wait();
    });
    holding_.get_future().wait();
  }
  void release() { release_.set_value(); }

 private:
  std::promise<void> holding_;
  std::promise<void> release_;
};

// A VFS over the default one that counts the disk flushes (xSync), of each thread and in all; made
// the default while it lives, so that connections opened meanwhile use it. Files of each kind
// (database, journal) have a method table of their own, each copied once with xSync counted.
thread_local int flushes_here = 0;
std::atomic<int> flushes_anywhere{0};
struct CountedMethods {
  const sqlite3_io_methods* real = nullptr;
  sqlite3_io_methods counted{};
};
CountedMethods counted_tables[8];
sqlite3_vfs* real_vfs = nullptr;

int counted_sync(sqlite3_file* file, int flags) {
  ++flushes_here;
  flushes_anywhere.fetch_add(1, std::memory_order_relaxed);
  for (const CountedMethods& table : counted_tables) {
    if (file->pMethods == &table.counted) return table.real->xSync(file, flags);
  }
  return SQLITE_IOERR;
}

int counted_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  const int rc = real_vfs->xOpen(real_vfs, name, file, flags, out);
  if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
  for (CountedMethods& table : counted_tables) {
    if (table.real == nullptr) {
      table.real = file->pMethods;
      table.counted = *file->pMethods;
      table.counted.xSync = counted_sync;
    }
    if (table.real == file->pMethods) {
      file->pMethods = &table.counted;
      break;
    }
  }
  return rc;
}

class FlushCountingVfs {
 public:
  FlushCountingVfs() {
    real_vfs = sqlite3_vfs_find(nullptr);
    vfs_ = *real_vfs;
    vfs_.zName = "flush-counting";
    vfs_.pNext = nullptr;
    vfs_.xOpen = counted_open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FlushCountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_vfs, 1);
  }
  FlushCountingVfs(const FlushCountingVfs&) = delete;
  FlushCountingVfs& operator=(const FlushCountingVfs&) = delete;

 private:
  sqlite3_vfs vfs_{};
};

std::uintmax_t journal_size(const EventStore& store) {
  std::error_code error;
  const auto size = std::filesystem::file_size(store.path.native() + "-wal", error);
  return error ? 0 : size;
}

// Waits up to 10 s for the journal's size to meet `wanted`.
template <class Wanted>
bool journal_becomes(const EventStore& store, Wanted wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!wanted(journal_size(store))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Writer : public ::testing::Test {
 protected:
  TempDir dir;
  EventStore store{dir.path() / "events.db", 2000};
};

TEST_F(Writer, RowsFromManyThreadsAreWrittenBeforeTheirWaitersGoOn) {
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> released{0}, seen_written{0}, failed{0};
  std::promise<void> all_done;
  {
    EventWriter writer;
    HeldWriter held(writer, store);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string preview = "row " + std::to_string(t) + "/" + std::to_string(i);
          writer.submit(store, row(preview), [&, preview](const Result<void>& written) {
            if (!written.ok()) ++failed;
            if (rows_with_preview(store.path, preview) == 1) ++seen_written;
            if (++released == kThreads * kEach) all_done.set_value();
          });
        }
      });
    }
    for (auto& t : threads) t.join();
    held.release();  // every row is queued: they go in one transaction
    all_done.get_future().wait();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(seen_written.load(), kThreads * kEach);
  EXPECT_EQ(scalar(store.path, "SELECT count(*) || '|' || max(id) FROM events"), "321|321");
}

TEST_F(Writer, AFailedBatchReachesEveryWaiterAndSparesTheNextStore) {
  std::FILE* f = std::fopen((dir.path() / "file").c_str(), "w");
  std::fclose(f);
  const EventStore blocked{dir.path() / "file/events.db", 2000};
  constexpr int kRows = 5;
  std::vector<std::promise<bool>> outcomes(2 * kRows);
  {
    EventWriter writer;
    HeldWriter held(writer, store);
    for (int i = 0; i < 2 * kRows; ++i) {
      writer.submit(i < kRows ? blocked : store, row("r" + std::to_string(i)),
                    [&outcomes, i](const Result<void>& w) { outcomes[i].set_value(w.ok()); });
    }
    held.release();
  }
  for (int i = 0; i < 2 * kRows; ++i) {
    EXPECT_EQ(outcomes[i].get_future().get(), i >= kRows) << i;
  }
  EXPECT_EQ(scalar(store.path, "SELECT count(*) FROM events"), "6");
}

// A transaction that fails (here: its table vanished under it) is written again row by row,
// where the usual recovery applies, and every row keeps its own outcome.
TEST_F(Writer, AFailedTransactionIsWrittenAgainRowByRow) {
  EventWriter writer;
  ASSERT_TRUE(writer.write(store, row("before")).ok());
  HeldWriter held(writer, store);
  ASSERT_EQ(scalar(store.path, "DROP TABLE events; SELECT 'dropped'"), "dropped");
  std::vector<std::future<Result<void>>> written;
  std::vector<std::promise<Result<void>>> promises(4);
  for (int i = 0; i < 4; ++i) {
    written.push_back(promises[i].get_future());
    writer.submit(store, row("again " + std::to_string(i)),
                  [&promises, i](const Result<void>& w) { promises[i].set_value(w); });
  }
  held.release();
  for (auto& w : written) {
    Result<void> r = w.get();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  }
  EXPECT_EQ(scalar(store.path, "SELECT group_concat(preview, ',') FROM events"),
            "again 0,again 1,again 2,again 3");
}

TEST_F(Writer, DestroyingTheWriterDrainsItsQueue) {
  constexpr int kRows = 100;
  std::atomic<int> released{0};
  {
    EventWriter writer;
    HeldWriter held(writer, store);
    for (int i = 0; i < kRows; ++i) {
      writer.submit(store, row("q" + std::to_string(i)), [&](const Result<void>&) { ++released; });
    }
    held.release();
  }  // the destructor returns once the queue is written
  EXPECT_EQ(released.load(), kRows);
  EXPECT_EQ(scalar(store.path, "SELECT count(*) FROM events"), std::to_string(kRows + 1));
}

// Rows written on the caller's thread and rows queued behind a busy writer (also from the
// writer thread itself) are stored in the order they were handed over, each before its waiter
// hears of it; a caller never waits for another row's commit.
TEST_F(Writer, RowsWrittenHereAndQueuedKeepTheirOrder) {
  EventWriter writer;
  ASSERT_TRUE(writer.open(store).ok());  // a row is written here only on an open connection
  const auto caller = std::this_thread::get_id();
  std::thread::id inline_done_on;
  writer.write_or_submit(store, row("here"), [&](const Result<void>& written) {
    EXPECT_TRUE(written.ok());
    EXPECT_EQ(rows_with_preview(store.path, "here"), 1);
    inline_done_on = std::this_thread::get_id();
  });
  EXPECT_EQ(inline_done_on, caller);  // written and told before the call returned

  std::promise<void> nested_done;
  std::vector<std::promise<std::thread::id>> queued(2);
  {
    HeldWriter held(writer, store);
    for (int i = 0; i < 2; ++i) {
      writer.write_or_submit(
          store, row("queued " + std::to_string(i)), [&, i](const Result<void>&) {
            if (i == 0) {
              // On the writer thread, mid-batch: this row must queue, not wait for itself.
              writer.write_or_submit(store, row("from the writer"),
                                     [&](const Result<void>&) { nested_done.set_value(); });
            }
            queued[i].set_value(std::this_thread::get_id());
          });
    }
    held.release();
  }
  for (auto& done : queued) EXPECT_NE(done.get_future().get(), caller);
  ASSERT_TRUE(writer.write(store, row("after")).ok());
  nested_done.get_future().wait();
  EXPECT_EQ(scalar(store.path, "SELECT group_concat(preview, ',') FROM events ORDER BY id"),
            "here,first,queued 0,queued 1,from the writer,after");
}

// Failures of rows handed over one at a time and of rows queued behind a busy writer are one
// run of lost events: one error line (which the agent's default filter shows), each waiter
// told, one line with the count once rows are stored again. A failed open loses no event.
TEST_F(Writer, FailuresHereAndQueuedAreReportedOnce) {
  test_log::CapturedLog captured;
  ASSERT_TRUE(captured.ok());
  std::FILE* f = std::fopen((dir.path() / "file").c_str(), "w");
  std::fclose(f);
  const EventStore blocked{dir.path() / "file/events.db", 2000};
  int failed = 0;
  {
    EventWriter writer;
    EXPECT_FALSE(writer.open(blocked).ok());
    failed += !writer.write(blocked, row("here")).ok();
    EXPECT_EQ(failed, 1);
    std::vector<std::promise<bool>> outcomes(2);
    {
      HeldWriter held(writer, blocked);
      for (int i = 0; i < 2; ++i) {
        writer.write_or_submit(blocked, row("queued"), [&outcomes, i](const Result<void>& w) {
          outcomes[i].set_value(w.ok());
        });
      }
      held.release();
    }
    for (auto& outcome : outcomes) EXPECT_FALSE(outcome.get_future().get());
    EXPECT_TRUE(writer.write(store, row("stored")).ok());
  }
  const std::string logged = captured.text();
  EXPECT_EQ(test_log::count_of(logged, "events could not be stored in " + blocked.path.string()),
            1u)
      << logged;
  EXPECT_EQ(test_log::count_of(logged, "events are stored again in " + store.path.string() +
                                           "; 4 could not be stored before"),
            1u)
      << logged;
}

// A row handed over while another process holds the database's lock must not hold up its
// caller (a connection loop, with other connections to serve) for the lock: it goes to the
// writer thread, which writes it once the lock is free, ahead of the rows handed over after it.
TEST_F(Writer, ARowThatFindsTheStoreLockedIsWrittenByTheWriterThread) {
  EventWriter writer;
  ASSERT_TRUE(writer.open(store).ok());
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(store.path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto caller = std::this_thread::get_id();
  std::promise<std::pair<bool, std::thread::id>> locked_done, behind_done;
  writer.write_or_submit(store, row("locked"), [&](const Result<void>& w) {
    locked_done.set_value({w.ok(), std::this_thread::get_id()});
  });
  writer.write_or_submit(store, row("behind"), [&](const Result<void>& w) {
    behind_done.set_value({w.ok(), std::this_thread::get_id()});
  });
  std::future<std::pair<bool, std::thread::id>> locked = locked_done.get_future();
  std::future<std::pair<bool, std::thread::id>> behind = behind_done.get_future();
  // Both calls returned while the lock is still held: nothing can have been written yet.
  EXPECT_EQ(locked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  for (auto* done : {&locked, &behind}) {
    const auto [ok, thread] = done->get();
    EXPECT_TRUE(ok);
    EXPECT_NE(thread, caller);
  }
  EXPECT_TRUE(writer.write(store, row("after")).ok());
  EXPECT_EQ(scalar(store.path, "SELECT group_concat(preview, ',') FROM events ORDER BY id"),
            "locked,behind,after");
}

// A failed prune is left for the next insert to catch up while its transaction lives on. When
// SQLite rolls the whole transaction back with it (as it may on a full disk, an I/O error or an
// interrupt; here a trigger asks for it), the transaction has failed: its rows are written
// again one by one, each stored once, and the row whose prune ends its transaction is lost.
TEST_F(Writer, APruneThatEndsItsTransactionFailsIt) {
  const EventStore keep_one{store.path, 1};
  EventWriter writer;
  ASSERT_TRUE(writer.write(keep_one, row("before")).ok());
  // Every prune is refused: quietly, unless a row "rollback" is stored (the whole transaction
  // is rolled back) or a row "abort" (only the prune fails).
  ASSERT_EQ(scalar(store.path,
                   "CREATE TRIGGER refuse_prune BEFORE DELETE ON events BEGIN SELECT CASE "
                   "WHEN EXISTS (SELECT 1 FROM events WHERE preview = 'rollback') "
                   "THEN RAISE(ROLLBACK, 'prune refused') "
                   "WHEN EXISTS (SELECT 1 FROM events WHERE preview = 'abort') "
                   "THEN RAISE(ABORT, 'prune refused') ELSE RAISE(IGNORE) END; END; "
                   "SELECT 'created'"),
            "created");
  const std::vector<std::string> previews = {"rollback", "b", "c"};
  std::vector<std::promise<Result<void>>> promises(previews.size());
  {
    HeldWriter held(writer, keep_one);
    for (std::size_t i = 0; i < previews.size(); ++i) {
      writer.submit(keep_one, row(previews[i]),
                    [&promises, i](const Result<void>& w) { promises[i].set_value(w); });
    }
    held.release();
  }
  std::vector<bool> stored;
  for (auto& p : promises) stored.push_back(p.get_future().get().ok());
  EXPECT_EQ(stored, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(scalar(store.path, "SELECT group_concat(preview, ',') FROM events"),
            "before,first,b,c");

  // A prune that fails alone leaves its row stored.
  EXPECT_TRUE(writer.write(keep_one, row("abort")).ok());
  EXPECT_EQ(scalar(store.path, "SELECT group_concat(preview, ',') FROM events"),
            "before,first,b,c,abort");
}

// Another connection holding the lock past the busy budget fails the transaction before any
// row: every row of it gets that failure at once instead of each waiting for the lock again.
TEST_F(Writer, ALockHeldPastTheBudgetFailsTheTransactionOnce) {
  EventWriter writer(std::chrono::milliseconds(0));  // one busy time-out per try
  ASSERT_TRUE(writer.write(store, row("before")).ok());
  sqlite3* holder = nullptr;
  std::vector<std::promise<Result<void>>> promises(3);
  std::chrono::steady_clock::duration waited{};
  {
    HeldWriter held(writer, store);
    EXPECT_EQ(sqlite3_open(store.path.c_str(), &holder), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (std::size_t i = 0; i < promises.size(); ++i) {
      writer.submit(store, row("locked out " + std::to_string(i)),
                    [&promises, i](const Result<void>& w) { promises[i].set_value(w); });
    }
    const auto start = std::chrono::steady_clock::now();
    held.release();
    for (auto& p : promises) {
      Result<void> r = p.get_future().get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "database is locked");
    }
    waited = std::chrono::steady_clock::now() - start;
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // One try waits out SQLite's busy time-out once; a try per row would wait it out four times
  // at the least, so a loaded machine's slack cannot blur the two.
  EXPECT_LT(waited, 3 * kBusyTimeout);
  EXPECT_TRUE(writer.write(store, row("after")).ok());
  EXPECT_EQ(scalar(store.path, "SELECT group_concat(preview, ',') FROM events"),
            "before,first,after");
}

// A file removed while the writer opened it leaves no identity to compare the path with: the
// next row opens the file now at the path instead of going on with the removed one.
TEST_F(Writer, AFileRemovedWhileItWasOpenedIsOpenedAgain) {
  // The writer's open waits for this connection's lock to create the table.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(store.path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); BEGIN IMMEDIATE",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EventWriter writer;
  std::promise<void> first_done;
  writer.submit(store, row("into the removed file"),
                [&](const Result<void>&) { first_done.set_value(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (descriptors_on(store.path) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(descriptors_on(store.path), 2);  // this connection's and the writer's
  ASSERT_EQ(::unlink(store.path.c_str()), 0);
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  first_done.get_future().wait();

  EXPECT_TRUE(writer.write(store, row("stored")).ok());
  EXPECT_EQ(rows_with_preview(store.path, "stored"), 1);
}

// A table dropped while the writer had no connection open is set up again when it opens one.
TEST_F(Writer, ATableDroppedWhileClosedIsSetUpAgain) {
  EventWriter writer;
  ASSERT_TRUE(writer.write(store, row("before")).ok());
  std::FILE* f = std::fopen((dir.path() / "file").c_str(), "w");
  std::fclose(f);
  // A failed write elsewhere leaves the writer without a connection.
  ASSERT_FALSE(writer.write({dir.path() / "file/events.db", 2000}, row("elsewhere")).ok());
  ASSERT_EQ(scalar(store.path, "DROP TABLE events; SELECT 'dropped'"), "dropped");
  EXPECT_TRUE(writer.write(store, row("after")).ok());
  EXPECT_EQ(scalar(store.path, "SELECT group_concat(preview, ',') FROM events"), "after");
}

// Once idle, the journal is emptied into the file; the first commit into an empty journal waits
// for the disk (its header is flushed). A row announced beforehand finds the journal started
// again by the writer thread, so that the caller's thread, which writes it, flushes nothing;
// the journal is emptied again once idle, and the rows and the file are as they were.
TEST_F(Writer, AnAnnouncedRowIsWrittenWithoutAFlushOnItsThread) {
  FlushCountingVfs counting;
  EventWriter writer;
  ASSERT_TRUE(writer.write(store, row("first")).ok());
  const auto empty = [](std::uintmax_t size) { return size == 0; };
  const auto started = [](std::uintmax_t size) { return size > 0; };
  // Unannounced: the row's commit flushes the journal's header, on the caller's thread or, when
  // the writer thread is still ending its checkpoint as the journal is seen empty, on that one.
  ASSERT_TRUE(journal_becomes(store, empty));
  flushes_anywhere = 0;
  ASSERT_TRUE(writer.write(store, row("unannounced")).ok());
  EXPECT_GE(flushes_anywhere.load(), 1);
  // Announced: the writer thread starts the journal, the caller's thread does not flush.
  ASSERT_TRUE(journal_becomes(store, empty));
  // The journal is seen empty a moment before the writer thread takes the restart as owed; an
  // announcement in that moment is ignored, so it is made again until the journal starts.
  ASSERT_TRUE(journal_becomes(store, [&](std::uintmax_t size) {
    writer.expect_row(store);
    return started(size);
  }));
  flushes_here = 0;
  ASSERT_TRUE(writer.write(store, row("announced")).ok());
  EXPECT_EQ(flushes_here, 0);
  // Announced and written at once: the row waits for the restart or goes first, either way stored.
  ASSERT_TRUE(journal_becomes(store, empty));
  writer.expect_row(store);
  ASSERT_TRUE(writer.write(store, row("at once")).ok());
  ASSERT_TRUE(journal_becomes(store, empty));
  EXPECT_EQ(scalar(store.path, "SELECT group_concat(preview, ',') FROM events"),
            "first,unannounced,announced,at once");
  EXPECT_EQ(scalar(store.path, "PRAGMA user_version"), "0");
  EXPECT_EQ(scalar(store.path, "PRAGMA integrity_check"), "ok");
}

// A file that grew past its limit (a raised limit, an older build) is pruned a batch at a time
// on the writer thread, with rows still written meanwhile, and once idle gives its space back.
TEST_F(Writer, AGrownStoreIsPrunedInBatchesAndGivesItsSpaceBack) {
  store.keep = 100;
  EventWriter writer;
  ASSERT_TRUE(writer.write(store, row("oldest")).ok());
  ASSERT_EQ(
      scalar(store.path,
             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30000) "
             "INSERT INTO events (ts, decision, preview) SELECT x, 'allow', "
             "printf('%0140d', x) FROM c; SELECT 'grown'"),
      "grown");
  const int pages = std::stoi(scalar(store.path, "PRAGMA page_count"));
  ASSERT_TRUE(writer.write(store, row("first of the limit")).ok());
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(writer.write(store, row("in the limit")).ok());
  const auto wait_for = [&](const std::string& sql, const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (scalar(store.path, sql) != wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return scalar(store.path, sql);
  };
  EXPECT_EQ(wait_for("SELECT count(*) FROM events", "100"), "100");
  EXPECT_EQ(scalar(store.path, "SELECT preview FROM events ORDER BY id LIMIT 1"),
            "first of the limit");
  EXPECT_EQ(scalar(store.path, "SELECT max(id) - min(id) FROM events"), "99");
  // Vacuumed once idle: a tenth of the pages is more than enough for 100 rows.
  EXPECT_EQ(
      wait_for("SELECT page_count < " + std::to_string(pages / 10) + " FROM pragma_page_count",
               "1"),
      "1");
  ASSERT_TRUE(journal_becomes(store, [](std::uintmax_t size) { return size == 0; }));
  EXPECT_LT(std::filesystem::file_size(store.path), std::uintmax_t(pages) * 4096 / 10);
  EXPECT_EQ(scalar(store.path, "PRAGMA integrity_check"), "ok");
  ASSERT_TRUE(writer.write(store, row("after")).ok());
  EXPECT_EQ(scalar(store.path, "SELECT count(*) || ',' || max(id) FROM events"), "100,30102");
}

}  // namespace
}  // namespace qvn::events::detail
