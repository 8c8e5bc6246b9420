// The process's one writer of the events store: a thread with one long-lived connection that
// writes every row queued while it was busy in one transaction (a group commit), then tells
// each row's waiter. A row is in the database file's journal before its waiter hears of it.
// When nothing is being written or queued, a row may be written on its caller's thread
// instead, which spares the two thread wake-ups of the hand-over at low load; a row that would
// have to wait there for the database's lock goes to the writer thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "sqlite_util.hpp"

namespace qvn::events::detail {

// An event as it is stored: the lists as their stored text, the preview cut, the time set.
// `event` keeps the other fields (its preview and lists are left empty).
struct StoredEvent {
  Event event;
  std::string findings;
  std::string unscanned;
  std::string preview;
  double ts = 0.0;
};

// Runs on the writer thread once the row is written (or could not be).
using WriteDone = std::function<void(const Result<void>&)>;

class WriterConnection;

class EventWriter {
 public:
  // `busy_budget`: how long a write keeps trying while another connection holds the lock
  // (tests shorten it).
  explicit EventWriter(std::chrono::milliseconds busy_budget = kWriteBusyBudget);
  // Writes every row still queued, tells their waiters, and ends the thread.
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Queues the row and returns at once; `done` runs on the writer thread once the
  // transaction holding the row has committed, or with the error when it could not be
  // written. Rows queued together for one store are written in one transaction, in the
  // order they were queued; a transaction that fails among its rows is written again row by
  // row, so that each row keeps its own outcome, while one that fails before them (the file
  // cannot be opened, or another connection holds its lock past the busy budget) gives each
  // row that failure.
  void submit(EventStore store, StoredEvent row, WriteDone done);

  // As submit, except that at low load, when no row is being written or queued, the row is
  // written on the calling thread and `done` runs there before this returns. The calling thread
  // never waits for the database: when another connection holds its lock, or the row cannot be
  // written at once for any other reason, it goes to the writer thread as a submitted row does.
  // Rows keep the order in which they were handed over either way.
  void write_or_submit(EventStore store, StoredEvent row, WriteDone done);

  // Writes the row (on the calling thread at low load) and waits until it is written.
  Result<void> write(const EventStore& store, StoredEvent row);

  // Opens the connection for `store` now, on the calling thread.
  Result<void> open(const EventStore& store);

  // A row for `store` is likely soon. When the journal was emptied while the store was idle,
  // the writer thread starts it again now, so that the row's commit does not pay for it (the
  // first commit into an empty journal waits for its header to reach the disk). Returns at
  // once; does nothing otherwise.
  void expect_row(const EventStore& store);

 private:
  struct Pending {
    EventStore store;
    StoredEvent row;
    WriteDone done;
  };

  void run();
  bool checkpoint_due() const;  // the journal has grown to the writer thread's checkpoint

  std::unique_ptr<WriterConnection> connection_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> pending_;
  bool writing_ = false;  // a row is being written, on the writer thread or a caller's
  // A row written on its caller's thread holds up whatever else that thread serves (other
  // connections of its loop) for the length of a commit, so it is done only at low load: the
  // last write ended with no row queued behind it, and at most one other row was handed over
  // in the last kSparseWindow (one request at a time; under load rows come every few tens of
  // microseconds).
  bool quiet_ = true;
  static constexpr std::chrono::microseconds kSparseWindow{500};
  std::chrono::steady_clock::time_point handed_over_[2];  // the last two hand-overs, oldest first
  // Rows were committed since the journal was last emptied. Once no row has come for
  // kIdleCheckpoint the writer thread empties it, so that while the store is idle its rows are
  // all in events.db: a file put in place of events.db then never gets this one's journal
  // played over it by another process that opens it.
  bool checkpoint_owed_ = false;
  bool checkpoint_timed_ = false;  // the writer thread is counting down to it
  // The idle checkpoint emptied the journal and no commit has started it again; expect_row
  // reads it without the lock, so that it costs nothing while rows come.
  std::atomic<bool> restart_owed_{false};
  std::optional<EventStore> restart_;  // expect_row asked the writer thread to start it
  // A store with rows past its limit still to prune, a batch at a time while no row waits.
  std::optional<EventStore> prune_;
  std::optional<EventStore> last_store_;  // of the last row written, for the busy checkpoint
  std::chrono::steady_clock::time_point last_write_;
  static constexpr std::chrono::milliseconds kIdleCheckpoint{1000};
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything it uses exists
};

// The process's writer; made on first use and never destroyed (threads of a blocking pool
// may still write while the process exits).
EventWriter& process_writer();

}  // namespace qvn::events::detail
