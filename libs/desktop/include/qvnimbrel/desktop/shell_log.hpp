// The shell's log: one file a UTC day under the state directory's `logs`, a week kept,
// written by one background thread from a bounded queue; the console when `logs` cannot
// be made; and the diagnostics text built from the newest file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::desktop {

inline constexpr std::string_view kLogFilePrefix = "nimbrel.log";
inline constexpr std::string_view kDefaultLogFilter = "info,qvnimbrel=debug";
inline constexpr std::size_t kLogQueueLimit = 128000;
inline constexpr std::chrono::seconds kLogRetention{604800};
inline constexpr std::size_t kDiagnosticsLines = 200;
// The most of the newest log's end that the diagnostics read, whatever the file's size.
inline constexpr std::size_t kDiagnosticsTailBytes = std::size_t(4) << 20;

// state_dir()/logs.
std::filesystem::path logs_dir();

// "nimbrel.log.YYYY-MM-DD" for the UTC day of `when`.
std::string log_file_name(std::chrono::system_clock::time_point when);

// Appends lines to the file of the current UTC day in `dir`, switching files when the
// day changes (checked per line). Files are opened O_APPEND|O_CLOEXEC with mode 0600.
class DailyLogFile {
 public:
  DailyLogFile(std::filesystem::path dir, Clock& clock);
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Opens the day's file now; the error when it cannot be opened.
  Result<void> open_today();
  // Writes one line (with its line feed); failures are dropped.
  void write(std::string_view line);

 private:
  std::filesystem::path dir_;
  Clock& clock_;
  std::string open_name_;
  int fd_ = -1;
};

// A bounded queue of lines and the one thread that hands them to `write_line`. A line
// that finds the queue full is dropped; loggers never wait.
class LogWriter {
 public:
  LogWriter(std::function<void(std::string_view)> write_line, std::size_t limit);
  // Writes what is queued, then ends the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // False when the line was dropped.
  bool offer(std::string line);
  // Waits until every line offered so far is written, at most `limit`; false on time-out.
  bool flush(std::chrono::milliseconds limit);
  std::size_t dropped() const;

 private:
  void work();

  std::function<void(std::string_view)> write_line_;
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  std::size_t dropped_ = 0;
  std::thread thread_;
};

// Removes the log files of `dir` modified before `now` - kLogRetention. Links are
// removed themselves (never their targets); nothing is removed recursively; every
// failure is skipped silently.
void apply_log_retention(const std::filesystem::path& dir,
                         std::chrono::system_clock::time_point now);

// The entries of `dir` whose name is valid UTF-8 and begins with "nimbrel.log", in
// listing order; the error when `dir` cannot be listed.
Result<std::vector<std::filesystem::path>> log_files(const std::filesystem::path& dir);

// The end of the regular file at `path` that holds its last `lines` lines, reading no
// more than its last `max_bytes` bytes: the whole file when it is no longer, else from
// the first line that begins inside the bytes read (fewer lines when they do not fit,
// never a line cut at its start). The error when the file cannot be opened or read or
// is no regular file.
Result<std::string> read_log_tail(const std::filesystem::path& path, std::size_t lines,
                                  std::size_t max_bytes);

// The diagnostics text for `dir` (version, platform, logs, and the last lines of the
// newest log file). Never fails.
std::string diagnostics_text_for(const std::filesystem::path& dir);
// For logs_dir().
std::string diagnostics_text();

// Kept by the shell for the life of the process; flushes the queue when dropped.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

 private:
  friend std::optional<LogGuard> init_logging(Clock& clock);
  bool active_ = false;
};

// Sets the shell's logging up, first thing at start. With `logs` made: retention, the
// writer, the filter (QVNIMBREL_LOG or "info,qvnimbrel=debug"), the panic hook and the line
// "agent starting"; returns the guard. When `logs` cannot be made: the console with the
// same filter, the warning "could not create log dir; logging to stdout only", no panic
// hook, no start line, and no guard. When `logs` exists but the day's file cannot be
// opened: the console and the same warning, but with the panic hook.
// `clock` dates the lines and the day's file; it outlives the logging.
std::optional<LogGuard> init_logging(Clock& clock);

// Writes what is queued, at most `limit`. Used before the shell's own exits.
void flush_logs(std::chrono::milliseconds limit);

// Writes one finished line straight to the current day's file, bypassing the queue
// (the panic line). False without file logging or when the write fails.
bool write_log_line_now(std::string_view line);

}  // namespace qvn::desktop
