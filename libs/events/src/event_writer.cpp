// One long-lived SQLite connection per process writes every event. Opening a connection
// per event cost up to three descriptors (database, journal, shared memory) and a journal
// checkpoint each time, so events were lost first when descriptors ran short and the open
// was most of an insert's cost. SQLite's own automatic checkpoint keeps the journal short.
// One thread writes on it: the rows queued while a transaction commits go together into the
// next one, so that a commit is paid once per batch rather than once per row, while each row
// is still written before its waiter goes on.
#include "event_writer.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "migrated_paths.hpp"
#include "qvnimbrel/base/log.hpp"
#include "sqlite_util.hpp"

namespace qvn::events::detail {
namespace {

constexpr std::string_view kModule = "qvnimbrel_events";

constexpr const char* kInsert =
    "INSERT INTO events (ts, host, app, surface, decision, threat, tier, preview, event_id, "
    "findings, resolution, local_score, path, unscanned) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14)";
// The rows of a grown file (a raised limit, an older build) go a bounded batch at a time: a
// single statement took seconds for a million rows. An insert prunes at most kPruneOnInsert,
// which keeps a store at its limit (one row a time) and wears a backlog down even under
// constant load; the rest goes kPruneBatch rows a transaction on the writer thread while no
// row is waiting.
// (A bound on the ids, "id < min(id) + ?2", is not used for the search: SQLite walks every row up
// to ?1.)
constexpr const char* kPrune =
    "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE id <= ?1 ORDER BY id LIMIT ?2)";
constexpr std::int64_t kPruneOnInsert = 16;
constexpr std::int64_t kPruneBatch = 200;
constexpr const char* kNewestId = "SELECT max(id) FROM events";
// A file at least this many pages large (4 KiB each), at least half of them free, is vacuumed
// once it is idle, so that a store that once grew gives the space back. The free pages of a
// store kept at its limit are few: a pruned row's page is taken again by the next rows.
constexpr std::int64_t kVacuumFreePages = 256;
// The journal is checkpointed by the writer thread once it holds this many frames (SQLite's own
// automatic checkpoint, turned off on the writer's connection, would run it, with its disk
// flushes, in whichever commit crossed the mark: often a row on a connection's thread); past
// four times as many it is checkpointed even while rows wait.
constexpr int kCheckpointFrames = 1000;
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

std::string_view or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? fallback : value;
}

// id - keep without overflow: the bound saturates at the ends of the 64-bit range.
std::int64_t prune_bound(std::int64_t id, std::int64_t keep) {
  std::int64_t bound = 0;
  if (__builtin_sub_overflow(id, keep, &bound)) {
    return keep > 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return bound;
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view value) {
  sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Result<Statement> prepare_persistent(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return sqlite_error(db);
  return statement;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

class WriterConnection {
 public:
  explicit WriterConnection(std::chrono::milliseconds busy_budget) : busy_budget_(busy_budget) {}

  // Writes the row at once if that needs no wait: the connection is open on the file now at the
  // path, nothing else uses it, and no other connection holds the database's lock. Nothing when
  // the row could not be written so (then nothing of it is stored and nothing is reported): it
  // is for the writer thread, which may wait for the lock and reports the outcome. A connection
  // loop calls this, and one row's wait for the lock would hold up every other connection of
  // the loop.
  std::optional<Result<void>> try_write(const EventStore& store, const StoredEvent& stored) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !db_ || path_ != store.path.native() || !identity_ ||
        identity_of(path_) != identity_) {
      return std::nullopt;
    }
    sqlite3_busy_timeout(db_.get(), 0);
    Transaction written = write_together(store, {&stored}, std::chrono::milliseconds(0));
    // write_together closes the connection after a failure.
    if (db_) sqlite3_busy_timeout(db_.get(), static_cast<int>(kBusyTimeout.count()));
    if (!written.outcome.ok()) return std::nullopt;
    report(store, written.outcome);
    return written.outcome;
  }

  // Writes the rows in one transaction; when it fails among them, again one by one. One
  // outcome per row.
  std::vector<Result<void>> write_batch(const EventStore& store,
                                        const std::vector<const StoredEvent*>& rows) {
    std::lock_guard lock(mutex_);
    if (rows.size() > 1) {
      Transaction together = write_together(store, rows, busy_budget_);
      // A failure before the first row (the file could not be opened, or another connection
      // kept the lock past the busy budget) would only come again for each row, and every
      // waiter would wait for all of them: it is each row's outcome.
      if (together.outcome.ok() || !together.began) {
        for (std::size_t i = 0; i < rows.size(); ++i) report(store, together.outcome);
        return std::vector<Result<void>>(rows.size(), together.outcome);
      }
    }
    std::vector<Result<void>> outcomes;
    outcomes.reserve(rows.size());
    for (const StoredEvent* row : rows) {
      outcomes.push_back(write_locked(store, *row));
      report(store, outcomes.back());
    }
    return outcomes;
  }

  // True when the journal is empty afterwards. A file mostly free after a prune is vacuumed
  // first.
  bool checkpoint() {
    std::lock_guard lock(mutex_);
    if (db_ && !backlog_ && mostly_free()) {
      // Never waits for another connection's lock: rows would wait behind it.
      sqlite3_busy_timeout(db_.get(), 0);
      (void)sqlite3_exec(db_.get(), "VACUUM", nullptr, nullptr, nullptr);
      sqlite3_busy_timeout(db_.get(), static_cast<int>(kBusyTimeout.count()));
    }
    return empty_journal();
  }

  // Frames in the journal after the last commit on this connection.
  int journal_frames() const { return frames_.load(std::memory_order_relaxed); }

  // Moves the journal's rows into the file without waiting for anyone (readers keep what they
  // read), then starts the journal again, so that the next row's commit need not.
  void checkpoint_busy(const EventStore& store) {
    {
      std::lock_guard lock(mutex_);
      frames_.store(0, std::memory_order_relaxed);
      if (!db_) return;
      int in_journal = 0;
      int moved = 0;
      const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                               &in_journal, &moved);
      // Frames a reader still needs stay; only as many again make the next checkpoint due.
      left_ = rc == SQLITE_OK && moved < in_journal ? in_journal : 0;
      frames_.store(0, std::memory_order_relaxed);
    }
    restart_journal(store);
  }

  // Runs in each commit on this connection (under mutex_): the frames now in the journal.
  void count_frames(int frames) {
    if (frames < left_) left_ = 0;  // the journal was started again
    frames_.store(frames - left_, std::memory_order_relaxed);
  }

  // The store whose prune stopped at its bound with rows still to go, once.
  std::optional<EventStore> take_backlog() {
    std::lock_guard lock(mutex_);
    return std::exchange(backlog_, std::nullopt);
  }

  // Prunes one batch of kPruneBatch rows in a transaction of its own; true when more are left.
  // Never waits for another connection's lock: the next insert's prune finds the backlog again.
  bool prune_batch(const EventStore& store) {
    std::lock_guard lock(mutex_);
    if (!make_current(store.path).ok()) return false;
    sqlite3* db = db_.get();
    auto newest = prepare(db, kNewestId);
    if (!newest.ok() || sqlite3_step(newest->get()) != SQLITE_ROW ||
        sqlite3_column_type(newest->get(), 0) == SQLITE_NULL) {
      return false;
    }
    const std::int64_t bound = prune_bound(sqlite3_column_int64(newest->get(), 0), store.keep);
    newest->reset();
    sqlite3_busy_timeout(db, 0);
    bool more = false;
    if (sqlite3_reset(begin_.get()), sqlite3_step(begin_.get()) == SQLITE_DONE) {
      sqlite3_bind_int64(prune_.get(), 1, bound);
      sqlite3_bind_int64(prune_.get(), 2, kPruneBatch);
      const bool pruned = (sqlite3_reset(prune_.get()), sqlite3_step(prune_.get())) == SQLITE_DONE;
      more = pruned && sqlite3_changes64(db) >= kPruneBatch;
      sqlite3_reset(prune_.get());
      if (!pruned || (sqlite3_reset(commit_.get()), sqlite3_step(commit_.get())) != SQLITE_DONE) {
        more = false;
        if (sqlite3_get_autocommit(db) == 0) {
          sqlite3_reset(rollback_.get());
          (void)sqlite3_step(rollback_.get());
        }
      }
    }
    sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
    return more;
  }

  // Starts the emptied journal again with a commit that changes no row: the commit that
  // writes the first frames into an empty journal also writes its header and waits for the
  // disk (fdatasync), which the next row's commit then need not. The user_version field of
  // the database header is written back as it is. Never waits for another connection's lock:
  // the row it is meant to speed up would wait behind it.
  void restart_journal(const EventStore& store) {
    std::lock_guard lock(mutex_);
    if (!make_current(store.path).ok()) return;
    sqlite3* db = db_.get();
    sqlite3_busy_timeout(db, 0);
    if (sqlite3_reset(begin_.get()), sqlite3_step(begin_.get()) == SQLITE_DONE) {
      bool done = false;
      if (auto read = prepare(db, "PRAGMA user_version"); read.ok()) {
        if (sqlite3_step(read->get()) == SQLITE_ROW) {
          const std::string same =
              "PRAGMA user_version=" + std::to_string(sqlite3_column_int64(read->get(), 0));
          read->reset();
          done = sqlite3_exec(db, same.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                 (sqlite3_reset(commit_.get()), sqlite3_step(commit_.get()) == SQLITE_DONE);
        }
      }
      if (!done && sqlite3_get_autocommit(db) == 0) {
        sqlite3_reset(rollback_.get());
        (void)sqlite3_step(rollback_.get());
      }
    }
    sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  }

  Result<void> open(const EventStore& store) {
    std::lock_guard lock(mutex_);
    Result<void> opened = make_current(store.path);
    // Only a stored event shows that the store works again.
    if (!opened.ok()) report(store, opened, false);
    return opened;
  }

 private:
  Result<void> write_locked(const EventStore& store, const StoredEvent& stored) {
    for (int attempt = 0;; ++attempt) {
      Result<void> written = write_together(store, {&stored}, busy_budget_).outcome;
      // A table that vanished (the schema set up on a file that was then replaced) is set up
      // again by the next open.
      if (written.ok() || attempt > 0 || !is_missing_table(written.error())) return written;
    }
  }

  struct Transaction {
    Result<void> outcome;
    bool began = false;  // it got as far as its rows
  };

  // The rows, each followed by its prune, in one transaction; a failed write starts over on a
  // fresh connection next time. `budget`: how long each step keeps trying while another
  // connection holds the lock.
  Transaction write_together(const EventStore& store, const std::vector<const StoredEvent*>& rows,
                             std::chrono::milliseconds budget) {
    if (auto opened = make_current(store.path); !opened.ok()) return {opened, false};
    if (step(begin_.get(), budget) != SQLITE_DONE) {
      Error error = sqlite_error(db_.get());
      close();
      return {error, false};
    }
    for (const StoredEvent* row : rows) {
      if (Result<void> inserted = insert_and_prune(store, *row, budget); !inserted.ok()) {
        (void)step(rollback_.get(), budget);
        close();
        // As for a single row: a vanished table is set up again by the next open.
        if (is_missing_table(inserted.error())) forget_migrated_path(store.path);
        return {inserted, true};
      }
    }
    // A COMMIT outside a transaction fails too, but its rows may have been stored one by one.
    if (sqlite3_get_autocommit(db_.get()) != 0) {
      close();
      return {Error("the transaction was rolled back before its commit"), true};
    }
    if (step(commit_.get(), budget) != SQLITE_DONE) {
      Error error = sqlite_error(db_.get());
      (void)step(rollback_.get(), budget);
      close();
      return {error, true};
    }
    return {ok(), true};
  }

  // Leaves an open connection to the file now at `path`.
  Result<void> make_current(const std::filesystem::path& path) {
    if (db_ && path_ == path.native()) {
      // No identity: the file was gone as soon as it was opened.
      if (identity_ && identity_of(path_) == identity_) return ok();
      // events.db was removed or replaced while this process wrote to it. Its rows since the
      // last checkpoint are still in the journal beside it, which SQLite would play over the
      // file now at the path when it is opened next: they go into the file they belong to
      // (no longer at the path) and the journal is emptied first.
      empty_journal();
      close();
      forget_migrated_path(path);
    }
    close();
    auto db = open_events_db_with_table(path);
    if (!db.ok()) return db.error();
    auto insert = prepare_persistent(db->get(), kInsert);
    if (!insert.ok()) return insert.error();
    auto prune = prepare_persistent(db->get(), kPrune);
    if (!prune.ok()) return prune.error();
    auto begin = prepare_persistent(db->get(), kBegin);
    if (!begin.ok()) return begin.error();
    auto commit = prepare_persistent(db->get(), kCommit);
    if (!commit.ok()) return commit.error();
    auto rollback = prepare_persistent(db->get(), kRollback);
    if (!rollback.ok()) return rollback.error();
    sqlite3_wal_hook(
        db->get(),
        [](void* self, sqlite3*, const char*, int frames) {
          static_cast<WriterConnection*>(self)->count_frames(frames);
          return SQLITE_OK;
        },
        this);
    db_ = std::move(*db);
    insert_ = std::move(*insert);
    prune_ = std::move(*prune);
    begin_ = std::move(*begin);
    commit_ = std::move(*commit);
    rollback_ = std::move(*rollback);
    path_ = path.native();
    identity_ = identity_of(path_);
    return ok();
  }

  // Moves every committed row from the journal into the database the connection has open
  // and empties the journal; true when it did.
  bool empty_journal() {
    return db_ && sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                            nullptr) == SQLITE_OK;
  }

  bool mostly_free() {
    const auto pragma = [this](const char* sql) -> std::int64_t {
      auto statement = prepare(db_.get(), sql);
      if (!statement.ok() || sqlite3_step(statement->get()) != SQLITE_ROW) return 0;
      return sqlite3_column_int64(statement->get(), 0);
    };
    const std::int64_t free_pages = pragma("PRAGMA freelist_count");
    return free_pages >= kVacuumFreePages && free_pages * 2 >= pragma("PRAGMA page_count");
  }

  void close() {
    frames_.store(0, std::memory_order_relaxed);
    left_ = 0;
    insert_.reset();
    prune_.reset();
    begin_.reset();
    commit_.reset();
    rollback_.reset();
    db_.reset();
    path_.clear();
    identity_.reset();
  }

  Result<void> insert_and_prune(const EventStore& store, const StoredEvent& stored,
                                std::chrono::milliseconds budget) {
    // Never destroyed: threads may still write while the process exits.
    static constexpr std::string_view kDesktop = "desktop", kWeb = "web";
    static const std::string& kEngine = *new const std::string(default_resolution());
    const Event& event = stored.event;
    sqlite3_stmt* s = insert_.get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    sqlite3_bind_double(s, 1, stored.ts);
    bind_text(s, 2, event.host);
    bind_text(s, 3, event.app);
    bind_text(s, 4, or_default(event.surface, kDesktop));
    bind_text(s, 5, event.decision);
    bind_text(s, 6, event.threat);
    bind_text(s, 7, or_default(event.tier, kWeb));
    bind_text(s, 8, stored.preview);
    bind_text(s, 9, event.event_id);
    bind_text(s, 10, stored.findings);
    bind_text(s, 11, or_default(event.resolution, kEngine));
    if (event.local_score) {
      sqlite3_bind_double(s, 12, *event.local_score);
    } else {
      sqlite3_bind_null(s, 12);
    }
    bind_text(s, 13, event.path);
    bind_text(s, 14, stored.unscanned);
    int rc = step(s, budget);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return sqlite_error(db_.get());

    sqlite3_bind_int64(prune_.get(), 1,
                       prune_bound(sqlite3_last_insert_rowid(db_.get()), store.keep));
    sqlite3_bind_int64(prune_.get(), 2, kPruneOnInsert);
    // A failed prune is caught up by the next insert, unless SQLite rolled the whole
    // transaction back with it (as it may on a full disk, an I/O error or an interrupt): the
    // row is gone then, and what follows would no longer be inside a transaction.
    const int pruned = step(prune_.get(), budget);
    if (pruned == SQLITE_DONE && sqlite3_changes64(db_.get()) >= kPruneOnInsert) backlog_ = store;
    const bool rolled_back = pruned != SQLITE_DONE && sqlite3_get_autocommit(db_.get()) != 0;
    Result<void> outcome = rolled_back ? Result<void>(sqlite_error(db_.get())) : ok();
    sqlite3_reset(prune_.get());
    return outcome;
  }

  // One line when events start to be lost and one when they are stored again, both as errors:
  // the agent's default log filter shows errors only, and a store that cannot be written loses
  // the record of every prompt while the prompts still go on. `row` is false for a failed open
  // that no event waited for, which loses no event.
  void report(const EventStore& store, const Result<void>& outcome, bool row = true) {
    if (!outcome.ok()) {
      if (row) ++lost_;
      if (!failing_) {
        failing_ = true;
        log::error(kModule, "events could not be stored in " + store.path.string() + ": " +
                                outcome.error().message +
                                " (further failures are not logged until an event is stored)");
      }
      return;
    }
    if (failing_) {
      log::error(kModule, "events are stored again in " + store.path.string() + "; " +
                              std::to_string(lost_) + " could not be stored before");
      failing_ = false;
      lost_ = 0;
    }
  }

  const std::chrono::milliseconds busy_budget_;
  std::mutex mutex_;
  EventsDb db_;  // declared before the statements, which are finalised first
  Statement insert_;
  Statement prune_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  std::string path_;
  std::optional<FileIdentity> identity_;
  bool failing_ = false;               // the last write or open failed
  std::uint64_t lost_ = 0;             // events not stored since then
  std::optional<EventStore> backlog_;  // an insert's prune stopped at its bound
  std::atomic<int> frames_{0};         // frames in the journal past those a checkpoint had to leave
  int left_ = 0;                       // frames the last busy checkpoint could not move
};

EventWriter::EventWriter(std::chrono::milliseconds busy_budget)
    : connection_(std::make_unique<WriterConnection>(busy_budget)), thread_([this] { run(); }) {}

EventWriter::~EventWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void EventWriter::submit(EventStore store, StoredEvent row, WriteDone done) {
  {
    std::lock_guard lock(mutex_);
    restart_owed_.store(false, std::memory_order_relaxed);  // the row's commit starts it
    pending_.push_back(Pending{std::move(store), std::move(row), std::move(done)});
  }
  wake_.notify_one();
}

void EventWriter::write_or_submit(EventStore store, StoredEvent row, WriteDone done) {
  {
    std::lock_guard lock(mutex_);
    restart_owed_.store(false, std::memory_order_relaxed);  // the row's commit starts it
    const auto now = std::chrono::steady_clock::now();
    const bool sparse = now - handed_over_[0] >= kSparseWindow;
    handed_over_[0] = handed_over_[1];
    handed_over_[1] = now;
    if (writing_ || !pending_.empty() || stopping_ || !quiet_ || !sparse) {
      pending_.push_back(Pending{std::move(store), std::move(row), std::move(done)});
      wake_.notify_one();
      return;
    }
    writing_ = true;  // rows handed over from now on queue behind this one
  }
  const std::optional<Result<void>> written = connection_->try_write(store, row);
  std::optional<EventStore> backlog = connection_->take_backlog();
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (backlog) prune_ = std::move(backlog);
    if (!written) {
      // The store is busy or failing: the writer thread waits for it, ahead of the rows handed
      // over meanwhile.
      pending_.push_front(Pending{std::move(store), std::move(row), std::move(done)});
      quiet_ = false;
      wake_.notify_one();
      return;
    }
    quiet_ = pending_.empty();
    checkpoint_owed_ = true;
    last_write_ = std::chrono::steady_clock::now();
    last_store_ = store;
    if (!quiet_ || !checkpoint_timed_ || prune_ || checkpoint_due()) wake_.notify_one();
  }
  if (!done) return;
  try {
    done(*written);
  } catch (...) {
    // As on the writer thread: the caller's failure is its own.
  }
}

Result<void> EventWriter::write(const EventStore& store, StoredEvent row) {
  std::promise<Result<void>> written;
  std::future<Result<void>> outcome = written.get_future();
  write_or_submit(store, std::move(row),
                  [&written](const Result<void>& result) { written.set_value(result); });
  return outcome.get();
}

Result<void> EventWriter::open(const EventStore& store) {
  return connection_->open(store);
}

bool EventWriter::checkpoint_due() const {
  return connection_->journal_frames() >= kCheckpointFrames;
}

void EventWriter::expect_row(const EventStore& store) {
  if (!restart_owed_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mutex_);
    if (!restart_owed_.exchange(false, std::memory_order_relaxed)) return;
    if (writing_ || stopping_ || !pending_.empty()) return;  // a commit is on its way anyway
    restart_ = store;
  }
  wake_.notify_one();
}

void EventWriter::run() {
  for (;;) {
    std::deque<Pending> batch;
    {
      std::unique_lock lock(mutex_);
      const auto ready = [this] {
        return !writing_ && (stopping_ || !pending_.empty() || restart_.has_value() ||
                             prune_.has_value() || (last_store_ && checkpoint_due()));
      };
      while (!ready()) {
        if (!checkpoint_owed_) {
          checkpoint_timed_ = false;
          wake_.wait(lock, [&] { return ready() || checkpoint_owed_; });
          continue;
        }
        checkpoint_timed_ = true;
        // A row being written on its caller's thread counts the idle time anew.
        const auto from = writing_ ? std::chrono::steady_clock::now() : last_write_;
        if (wake_.wait_until(lock, from + kIdleCheckpoint, ready)) break;
        if (writing_ || std::chrono::steady_clock::now() < last_write_ + kIdleCheckpoint) continue;
        checkpoint_owed_ = false;
        writing_ = true;
        lock.unlock();
        const bool emptied = connection_->checkpoint();
        lock.lock();
        writing_ = false;
        restart_owed_.store(emptied, std::memory_order_relaxed);
      }
      checkpoint_timed_ = false;
      if (pending_.empty() && restart_ && !stopping_) {
        const EventStore store = std::move(*restart_);
        restart_.reset();
        writing_ = true;  // a row handed over meanwhile queues behind the restart
        lock.unlock();
        connection_->restart_journal(store);
        lock.lock();
        writing_ = false;
        quiet_ = pending_.empty();
        checkpoint_owed_ = true;  // its frame goes into the file with the next idle checkpoint
        last_write_ = std::chrono::steady_clock::now();
        continue;
      }
      const int frames = connection_->journal_frames();
      if (last_store_ && frames >= kCheckpointFrames && !stopping_ &&
          (pending_.empty() || frames >= 4 * kCheckpointFrames)) {
        const EventStore store = *last_store_;
        writing_ = true;
        lock.unlock();
        connection_->checkpoint_busy(store);
        lock.lock();
        writing_ = false;
        quiet_ = pending_.empty();
        checkpoint_owed_ = true;
        last_write_ = std::chrono::steady_clock::now();
        continue;
      }
      if (pending_.empty() && prune_ && !stopping_) {
        const EventStore store = *prune_;
        writing_ = true;  // a row handed over meanwhile waits for this batch only
        lock.unlock();
        const bool more = connection_->prune_batch(store);
        lock.lock();
        writing_ = false;
        if (!more) prune_.reset();
        quiet_ = pending_.empty();
        checkpoint_owed_ = true;
        last_write_ = std::chrono::steady_clock::now();
        continue;
      }
      restart_.reset();
      prune_.reset();
      if (pending_.empty()) return;  // stopping, and every row is written
      batch.swap(pending_);
      writing_ = true;
    }
    // Consecutive rows for the same store share a transaction.
    for (std::size_t first = 0; first < batch.size();) {
      const EventStore& store = batch[first].store;
      std::size_t end = first;
      std::vector<const StoredEvent*> rows;
      while (end < batch.size() && batch[end].store.path == store.path &&
             batch[end].store.keep == store.keep) {
        rows.push_back(&batch[end].row);
        ++end;
      }
      std::vector<Result<void>> outcomes = connection_->write_batch(store, rows);
      for (std::size_t i = first; i < end; ++i) {
        if (!batch[i].done) continue;
        try {
          batch[i].done(outcomes[i - first]);
        } catch (...) {
          // A waiter's failure must not take the writer down.
        }
      }
      first = end;
    }
    std::optional<EventStore> backlog = connection_->take_backlog();
    std::lock_guard lock(mutex_);
    if (backlog) prune_ = std::move(backlog);
    if (!batch.empty()) last_store_ = batch.back().store;
    writing_ = false;
    quiet_ = pending_.empty();
    checkpoint_owed_ = true;
    last_write_ = std::chrono::steady_clock::now();
  }
}

EventWriter& process_writer() {
  static EventWriter* instance = new EventWriter;
  return *instance;
}

}  // namespace qvn::events::detail
