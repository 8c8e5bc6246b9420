// The group-commit writer against real SQLite files: rows queued while a transaction commits
// go into the next one, each waiter hears of its row only once another connection can read
// it, a failure reaches every waiter, and the writer drains its queue when it is destroyed.
// A row handed to an idle writer is written on the caller's thread, in order with the rest.
#include "event_writer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "qvnimbrel/testing/files.hpp"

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

// Failures written on the caller's thread and on the writer thread are one run of lost
// events: one warning, each waiter told, one line once rows are stored again.
TEST_F(Writer, FailuresHereAndQueuedAreReportedOnce) {
  test_log::CapturedLog captured;
  ASSERT_TRUE(captured.ok());
  std::FILE* f = std::fopen((dir.path() / "file").c_str(), "w");
  std::fclose(f);
  const EventStore blocked{dir.path() / "file/events.db", 2000};
  int failed = 0;
  {
    EventWriter writer;
    writer.write_or_submit(blocked, row("here"), [&](const Result<void>& w) { failed += !w.ok(); });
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
  EXPECT_EQ(test_log::count_of(logged, "events are stored again; 4 could not be stored before"), 1u)
      << logged;
}

}  // namespace
}  // namespace qvn::events::detail
