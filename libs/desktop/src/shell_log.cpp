/*
 * Sets up file logging in a private `logs` directory under the state directory, with one file per
 * UTC day. Lines from the log library go through a bounded queue to a writer thread, which appends
 * them to the day's file. At start, files past the retention period are deleted. The state is
 * published once through an atomic pointer and kept for the life of the process. Flushing, direct
 * synchronous writes, and a diagnostics text built from the tail of the newest file all use it.
 */
#include "qvnimbrel/desktop/shell_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/desktop/fatal.hpp"
#include "qvnimbrel/desktop/identity.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::logging";
// Most tails are found in the first window read; it doubles until they are.
constexpr std::size_t kFirstTailWindow = std::size_t(64) << 10;
constexpr std::string_view kNoLogLine = "(no log file yet \u2014 this agent has not written one)";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Creates every missing directory of `path` with mode 0700; existing ones keep their
// mode. The error when a component cannot be made or is not a directory.
Result<void> make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (prefix.native().empty() || prefix == prefix.root_path()) continue;
    // chmod sets exactly 0700 after mkdir, since the umask can remove bits from the mode mkdir was
    // given.
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);
      continue;
    }
    // EEXIST means the component is already there. Whether it is a directory is checked only for
    // the full path, below.
    if (errno != EEXIST) return Error::last_os();
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Error::last_os();
  if (!S_ISDIR(info.st_mode)) return Error::os(ENOTDIR);
  return ok();
}

bool is_log_file_name(std::string_view name) {
  // Only names that start with the prefix and are valid UTF-8 are listed or deleted.
  return text::is_valid_utf8(name) && name.substr(0, kLogFilePrefix.size()) == kLogFilePrefix;
}

// The state of file logging, set once by init_logging.
struct FileLogging {
  std::filesystem::path dir;
  Clock* clock = nullptr;
  std::unique_ptr<DailyLogFile> file;
  std::unique_ptr<LogWriter> writer;
};

// Null until init_logging has opened the day's file. It is never freed or replaced afterwards.
std::atomic<FileLogging*> file_logging{nullptr};

void console_fallback(const std::string& error, const std::filesystem::path& dir) {
  log::init(kDefaultLogFilter, stdout, log::FilterParse::whole_list);
  log::warn(kModule, "could not create log dir; logging to stdout only",
            {{"error", text::utf8_lossy(error)}, {"dir", text::utf8_lossy(dir.native())}});
}

// Reads `length` bytes at `offset`, again after an interruption; fewer when the file
// ends sooner.
Result<std::string> read_at(int fd, off_t offset, std::size_t length) {
  std::string data(length, '\0');
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t n =
        ::pread(fd, data.data() + filled, length - filled, offset + static_cast<off_t>(filled));
    // Retries after a signal interrupts the read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os();
    // End of file: the result is shorter than `length`.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  return data;
}

// The line feeds of `window` that begin a line, for a window that ends the file: a final
// line feed ends the last line and begins none.
std::size_t line_starts(std::string_view window) {
  // For example, "a\nb\nc\n" holds 3 feeds. The last one only ends "c", so 2 lines begin after a
  // feed.
  std::size_t feeds = static_cast<std::size_t>(std::count(window.begin(), window.end(), '\n'));
  if (!window.empty() && window.back() == '\n') --feeds;
  return feeds;
}

}  // namespace

Result<std::string> read_log_tail(const std::filesystem::path& path, std::size_t lines,
                                  std::size_t max_bytes) {
  // Non-blocking and type-checked first, so that only a regular file is ever read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Error::last_os();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error::last_os();
  if (S_ISDIR(info.st_mode)) return Error::os(EISDIR);
  if (!S_ISREG(info.st_mode)) return Error::os(EINVAL);
  // The size now: lines the writer appends meanwhile are not read.
  const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  // For example, with a 1 MiB file and a 256 KiB limit, the window grows 64, 128, then 256 KiB. At
  // the limit it stops even if fewer lines were found.
  std::size_t window = std::min({size, max_bytes, kFirstTailWindow});
  for (;;) {
    auto bytes = read_at(fd.get(), static_cast<off_t>(size - window), window);
    if (!bytes) return bytes.error();
    // The whole file was read, so the first line is complete and nothing is cut.
    if (window == size) return std::move(*bytes);
    if (window == max_bytes || line_starts(*bytes) >= lines) {
      // The window begins inside a line: that line is not shown cut.
      const std::size_t first_feed = bytes->find('\n');
      // A window with no line feed at all gives an empty string.
      return first_feed == std::string::npos ? std::string() : bytes->substr(first_feed + 1);
    }
    window = std::min({size, max_bytes, window * 2});
  }
}

std::filesystem::path logs_dir() {
  return config::state_dir() / "logs";
}

// The name is the prefix, a dot, then the year, month and day in UTC, zero-padded, so the names
// sort in date order.
std::string log_file_name(std::chrono::system_clock::time_point when) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char name[64];
  std::snprintf(name, sizeof name, "%.*s.%04d-%02d-%02d", static_cast<int>(kLogFilePrefix.size()),
                kLogFilePrefix.data(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return name;
}

DailyLogFile::DailyLogFile(std::filesystem::path dir, Clock& clock)
    : dir_(std::move(dir)), clock_(clock) {}

DailyLogFile::~DailyLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> DailyLogFile::open_today() {
  std::string name = log_file_name(clock_.now());
  // Reopens only when the day's name changes, so the first write after midnight UTC goes to a new
  // file.
  if (fd_ >= 0 && name == open_name_) return ok();
  if (fd_ >= 0) ::close(fd_);
  open_name_ = name;
  // O_APPEND makes each write go to the current end of the file, even when write_log_line_now
  // appends to the same file.
  fd_ = ::open((dir_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return Error::last_os();
  return ok();
}

void DailyLogFile::write(std::string_view line) {
  // When the open fails, the line is dropped. fd_ is then -1, so the next write tries to open the
  // file again.
  if (!open_today()) return;
  [[maybe_unused]] bool written = write_all(fd_, line);
}

LogWriter::LogWriter(std::function<void(std::string_view)> write_line, std::size_t limit)
    : write_line_(std::move(write_line)), limit_(limit), thread_([this] {
        pthread_setname_np(pthread_self(), "log-writer");
        work();
      }) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

bool LogWriter::offer(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Once `limit` lines are pending, new lines are dropped and counted instead of queued.
    if (queue_.size() >= limit_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Waits for an empty queue and no batch being written. Returns false when the limit passes
  // first.
  return drained_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
}

std::size_t LogWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LogWriter::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Reached empty only when closing, so the destructor's join lets the remaining lines be
    // written.
    if (queue_.empty()) return;
    std::deque<std::string> batch;
    // The whole queue is taken at once and written without the lock, so offer is not held up by
    // the disk.
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    for (const auto& line : batch) write_line_(line);
    lock.lock();
    writing_ = false;
    drained_.notify_all();
  }
}

void apply_log_retention(const std::filesystem::path& dir,
                         std::chrono::system_clock::time_point now) {
  // Files whose modification time is older than now minus kLogRetention are unlinked.
  const auto limit = now - kLogRetention;
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return;
  while (dirent* entry = ::readdir(handle.get())) {
    std::string_view name = entry->d_name;
    if (!is_log_file_name(name)) continue;
    const auto path = dir / std::string(name);
    struct stat info {};
    // lstat reads a symlink's own time, and unlink removes the link itself, never its target.
    if (::lstat(path.c_str(), &info) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (modified < limit) ::unlink(path.c_str());
  }
}

Result<std::vector<std::filesystem::path>> log_files(const std::filesystem::path& dir) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return Error::last_os();
  std::vector<std::filesystem::path> files;
  while (dirent* entry = ::readdir(handle.get())) {
    std::string_view name = entry->d_name;
    if (is_log_file_name(name)) files.push_back(dir / std::string(name));
  }
  return files;
}

std::string diagnostics_text_for(const std::filesystem::path& dir) {
  std::string out = std::string(kProductName) + " " + std::string(kVersion) + "\n";
  out += "platform: linux\n";
  out += "logs: " + dir.native() + "\n\n";
  auto files = log_files(dir);
  // Both a missing directory and an empty one give the no-log line.
  if (!files || files->empty()) return out + std::string(kNoLogLine);
  // The greatest name is the newest day, because the date in the names sorts as text.
  auto newest = std::max_element(files->begin(), files->end(), [](const auto& a, const auto& b) {
    return a.native() < b.native();
  });
  auto bytes = read_log_tail(*newest, kDiagnosticsLines, kDiagnosticsTailBytes);
  // A tail that is not valid UTF-8 is reported as no log at all.
  if (!bytes || !text::is_valid_utf8(*bytes)) return out + std::string(kNoLogLine);

  std::vector<std::string_view> lines;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A CR before the LF is removed, so CRLF lines show cleanly.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::size_t n = std::min(kDiagnosticsLines, lines.size());
  out += "--- last " + std::to_string(n) + " lines ---\n";
  // Joins the last n lines with line feeds, with none after the last.
  for (std::size_t i = lines.size() - n; i < lines.size(); ++i) {
    if (i != lines.size() - n) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string diagnostics_text() {
  return diagnostics_text_for(logs_dir());
}

LogGuard::LogGuard(LogGuard&& other) noexcept : active_(other.active_) {
  other.active_ = false;
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  active_ = other.active_;
  other.active_ = false;
  return *this;
}

LogGuard::~LogGuard() {
  // An active guard flushes for up to 5 s when it is destroyed. A moved-from guard does nothing.
  if (active_) flush_logs(std::chrono::seconds(5));
}

std::optional<LogGuard> init_logging(Clock& clock) {
  const auto dir = logs_dir();
  if (auto made = make_private_dirs(dir); !made) {
    // Without the directory, logging goes to stdout only and no guard is returned.
    console_fallback(made.error().message, dir);
    return std::nullopt;
  }
  apply_log_retention(dir, clock.now());

  auto state = std::make_unique<FileLogging>();
  state->dir = dir;
  state->clock = &clock;
  state->file = std::make_unique<DailyLogFile>(dir, clock);
  if (auto opened = state->file->open_today(); !opened) {
    // `logs` is there but cannot be written: the console, but a fatal error still
    // tries the file and takes the tray off.
    console_fallback(opened.error().message, dir);
    // The panic hook is still installed even though file logging has not started.
    install_panic_hook();
    return std::nullopt;
  }
  DailyLogFile* file = state->file.get();
  state->writer = std::make_unique<LogWriter>([file](std::string_view line) { file->write(line); },
                                              kLogQueueLimit);
  LogWriter* writer = state->writer.get();
  // Kept for the life of the process: the writer thread and the panic hook use it.
  file_logging.store(state.release());

  log::init(kDefaultLogFilter, stdout, log::FilterParse::whole_list);
  // Each line is made valid UTF-8 before queueing. When the queue is full, offer drops it.
  log::set_line_sink([writer](std::string_view line) { writer->offer(text::utf8_lossy(line)); });
  install_panic_hook();
  log::info(kModule, "agent starting",
            {{"version", std::string(kVersion)}, {"dir", text::utf8_lossy(dir.native())}});
  LogGuard guard;
  guard.active_ = true;
  return guard;
}

void flush_logs(std::chrono::milliseconds limit) {
  // The writer is flushed only when file logging started. stdout is flushed in every case.
  if (FileLogging* state = file_logging.load()) state->writer->flush(limit);
  std::fflush(stdout);
}

// Writes on the calling thread, without the queue or the writer thread, opening and closing the
// day's file for each line. Returns false when file logging never started or the open or write
// fails.
bool write_log_line_now(std::string_view line) {
  FileLogging* state = file_logging.load();
  if (!state) return false;
  const auto path = state->dir / log_file_name(state->clock->now());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = write_all(fd, line);
  ::close(fd);
  return written;
}

}  // namespace qvn::desktop
