// Small RAII and error helpers over the SQLite C API, private to the events store.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "qvnimbrel/base/result.hpp"

namespace qvn::events::detail {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// SQLite's message for the last failure on `db`.
inline Error sqlite_error(sqlite3* db) {
  return Error(sqlite3_errmsg(db));
}

inline Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return sqlite_error(db);
  return statement;
}

// SQLite waits up to this long for a lock held by another connection.
inline constexpr std::chrono::milliseconds kBusyTimeout{2000};

// How long a write keeps trying when it still meets a lock after the busy time-out. Two
// writers that open, write and close in a tight loop can starve a third connection past
// the busy time-out, and the event would be lost; a reader gives up after kBusyTimeout
// (the next poll reads again).
inline constexpr std::chrono::milliseconds kWriteBusyBudget{10000};

// Repeats an attempt that failed with SQLITE_BUSY until `budget` has passed.
template <class Attempt>
int retry_while_busy(Attempt attempt, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    int rc = attempt();
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Steps a statement that returns no rows (or takes the first step of a query).
inline int step(sqlite3_stmt* statement, std::chrono::milliseconds budget = kWriteBusyBudget) {
  return retry_while_busy(
      [&] {
        sqlite3_reset(statement);
        return sqlite3_step(statement);
      },
      budget);
}

// Runs a batch of statements; the error carries SQLite's message.
inline Result<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = retry_while_busy(
      [&] {
        sqlite3_free(message);
        message = nullptr;
        return sqlite3_exec(db, sql, nullptr, nullptr, &message);
      },
      kWriteBusyBudget);
  if (rc == SQLITE_OK) return ok();
  Error error(message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return error;
}

inline bool is_missing_table(const Error& error) {
  return error.message.find("no such table") != std::string::npos;
}

}  // namespace qvn::events::detail
