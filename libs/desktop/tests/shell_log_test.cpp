/*
 * Tests the shell's logging: daily file names and the UTC rollover in DailyLogFile, LogWriter's
 * bounded queue, retention of old logs, which names count as log files, the diagnostics text built
 * from the newest log's tail, read_log_tail's limits, and the death paths where fatal() or an
 * uncaught worker exception writes a PANIC line before aborting. Files go in a local mkdtemp
 * directory; the death tests point HOME at it, so init_logging writes under .quorvel/logs there.
 */
#include "qvnimbrel/desktop/shell_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/desktop/fatal.hpp"

namespace qvn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory made by mkdtemp from the pattern, removed with everything in it on
// destruction; errors from the removal are ignored.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "shell-log-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets both the access and the modification time to now minus age, in whole seconds; with
// link_itself, lutimes dates the symlink itself and leaves its target's times alone.
void set_age(const fs::path& path, std::chrono::seconds age, bool link_itself = false) {
  timeval times[2];
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  times[0] = times[1] = timeval{static_cast<time_t>(secs.count()), 0};
  if (link_itself) {
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
  } else {
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every diagnostics text starts with these lines, then the logs directory and a blank line.
const std::string kHeader = "Quorvel Nimbrel 0.8.2\nplatform: linux\nlogs: ";
const std::string kNoLog = "(no log file yet \u2014 this agent has not written one)";

std::string numbered_lines(int count, const char* end) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + end;
  return text;
}

// 1765670399 is the last second of a UTC day and 1765670400 the first of the next, so the file
// name changes between them.
TEST(ShellLog, FileNameIsTheUtcDay) {
  EXPECT_EQ(log_file_name(std::chrono::system_clock::time_point(1765670399s)),
            "nimbrel.log.2025-12-13");
  EXPECT_EQ(log_file_name(std::chrono::system_clock::time_point(1765670400s)),
            "nimbrel.log.2025-12-14");
}

TEST(ShellLog, WriterSwitchesFilesAtUtcMidnight) {
  TempDir dir;
  // Starts 100 ms before UTC midnight, so advancing 200 ms crosses it between the two writes.
  ManualClock clock(std::chrono::system_clock::time_point(1765670399s) + 900ms);
  DailyLogFile file(dir.path(), clock);
  file.write("before\n");
  clock.advance(200ms);
  file.write("after\n");
  EXPECT_EQ(read_text(dir.path() / "nimbrel.log.2025-12-13"), "before\n");
  EXPECT_EQ(read_text(dir.path() / "nimbrel.log.2025-12-14"), "after\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "nimbrel.log.2025-12-14").c_str(), &info), 0);
  // A new log file is created with mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ShellLog, FullQueueDropsTheNewestLine) {
  std::promise<void> writer_held;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> written{0};
  bool first = true;
  // The sink blocks on the first line until release, so every later line stays queued; once
  // kLogQueueLimit lines are waiting, the next offer is refused and counted as dropped.
  LogWriter writer(
      [&](std::string_view) {
        if (first) {
          first = false;
          writer_held.set_value();
          released.wait();
        }
        written.fetch_add(1);
      },
      kLogQueueLimit);
  ASSERT_TRUE(writer.offer("held\n"));
  writer_held.get_future().wait();
  std::size_t accepted = 0;
  // The held line has left the queue, so limit + 1 more offers fill it and the last one is
  // refused: accepted equals the limit, one line is dropped, and after release limit + 1 lines are
  // written in all.
  for (std::size_t i = 0; i < kLogQueueLimit + 1; ++i) accepted += writer.offer("line\n");
  EXPECT_EQ(accepted, kLogQueueLimit);
  EXPECT_EQ(writer.dropped(), 1u);
  release.set_value();
  EXPECT_TRUE(writer.flush(30s));
  EXPECT_EQ(written.load(), static_cast<int>(kLogQueueLimit) + 1);
}

TEST(ShellLog, RetentionRemovesOldLogFilesOnly) {
  TempDir dir;
  const auto d = dir.path();
  // From the ages: a 12-day-old log goes and a 1-day-old one stays, so the cut-off lies between
  // them; an unrelated name stays even at 30 days, while the bare nimbrel.log at 8 days goes.
  write_text(d / "nimbrel.log.2000-01-01", "old\n");
  set_age(d / "nimbrel.log.2000-01-01", 12 * 24h);
  write_text(d / "nimbrel.log.2000-01-02", "recent\n");
  set_age(d / "nimbrel.log.2000-01-02", 24h);
  write_text(d / "other.log", "other\n");
  set_age(d / "other.log", 30 * 24h);
  write_text(d / "nimbrel.log", "bare\n");
  set_age(d / "nimbrel.log", 8 * 24h);
  // A link named like a log file goes itself; its old target stays.
  write_text(d / "target", "target\n");
  set_age(d / "target", 30 * 24h);
  fs::create_symlink(d / "target", d / "nimbrel.log.link");
  set_age(d / "nimbrel.log.link", 30 * 24h, true);
  // A directory named like a log file is never removed.
  fs::create_directory(d / "nimbrel.log.dir");
  write_text(d / "nimbrel.log.dir" / "inside", "x");
  set_age(d / "nimbrel.log.dir", 30 * 24h);

  apply_log_retention(d, std::chrono::system_clock::now());
  EXPECT_FALSE(fs::exists(d / "nimbrel.log.2000-01-01"));
  EXPECT_FALSE(fs::exists(d / "nimbrel.log"));
  EXPECT_FALSE(fs::is_symlink(d / "nimbrel.log.link"));
  EXPECT_TRUE(fs::exists(d / "nimbrel.log.2000-01-02"));
  EXPECT_TRUE(fs::exists(d / "other.log"));
  EXPECT_TRUE(fs::exists(d / "target"));
  EXPECT_TRUE(fs::exists(d / "nimbrel.log.dir" / "inside"));
}

// Only names that start with the exact, case-sensitive prefix "nimbrel.log" and are valid UTF-8
// count, the bare prefix included; a missing directory is an error, not an empty list.
TEST(ShellLog, LogFilesNeedAValidUtf8NameWithThePrefix) {
  TempDir dir;
  write_text(dir.path() / "nimbrel.log", "");
  write_text(dir.path() / "nimbrel.log.2026-12-01", "");
  write_text(dir.path() / "nimbrel.log.\xff", "");
  write_text(dir.path() / "Nimbrel.log.x", "");
  auto files = log_files(dir.path());
  ASSERT_TRUE(files.ok());
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"nimbrel.log", "nimbrel.log.2026-12-01"}));
  EXPECT_FALSE(log_files(dir.path() / "missing").ok());
}

const std::string kLongLine = std::string(1000, 'x') + "\n";

// Lines `first` to `last` of kLongLine, each ending in its number.
std::string long_lines(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    const std::string number = std::to_string(i);
    text += kLongLine.substr(0, kLongLine.size() - 1 - number.size()) + number + "\n";
  }
  return text;
}

TEST(ShellLog, DiagnosticsText) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written in this order
    std::string tail;                                        // after the header lines
  };
  std::string last200;
  for (int i = 801; i <= 1000; ++i)
    last200 += (i > 801 ? "\n" : "") + ("line " + std::to_string(i));
  std::string all150;
  for (int i = 1; i <= 150; ++i) all150 += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  // CRLF lines are shown without their "\r"; the newest file is the greatest name, so a dated file
  // beats the bare one; an empty file gives "last 0 lines"; a blank last line still counts;
  // invalid UTF-8 gives the no-log text; with 300 long lines only the last 200 are shown, and the
  // final newline goes (200 × 1001 − 1 bytes).
  const Case cases[] = {
      {"no files", {{"other.log", "x\n"}}, kNoLog},
      {"150 lines",
       {{"nimbrel.log.2026-12-13", numbered_lines(150, "\n")}},
       "--- last 150 lines ---\n" + all150},
      {"1000 CRLF lines",
       {{"nimbrel.log.2026-12-13", numbered_lines(1000, "\r\n")}},
       "--- last 200 lines ---\n" + last200},
      {"the newest by name",
       {{"nimbrel.log.2026-12-14", "new\n"},
        {"nimbrel.log", "bare\n"},
        {"nimbrel.log.2026-12-13", "old\n"}},
       "--- last 1 lines ---\nnew"},
      {"bare file only", {{"nimbrel.log", "bare"}}, "--- last 1 lines ---\nbare"},
      {"empty newest", {{"nimbrel.log.2026-12-13", ""}}, "--- last 0 lines ---\n"},
      {"blank last line", {{"nimbrel.log.2026-12-13", "a\n\n"}}, "--- last 2 lines ---\na\n"},
      {"invalid UTF-8", {{"nimbrel.log.2026-12-13", "bad \xff\n"}}, kNoLog},
      {"300 long lines",
       {{"nimbrel.log.2026-12-13", long_lines(1, 300)}},
       "--- last 200 lines ---\n" + long_lines(101, 300).substr(0, 200 * kLongLine.size() - 1)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto logs = dir.path() / "logs";
    fs::create_directory(logs);
    for (const auto& [name, content] : c.files) write_text(logs / name, content);
    EXPECT_EQ(diagnostics_text_for(logs), kHeader + logs.string() + "\n\n" + c.tail) << c.name;
  }
  // A logs directory that does not exist gives the no-log text, not an error.
  TempDir dir;
  EXPECT_EQ(diagnostics_text_for(dir.path() / "logs"),
            kHeader + (dir.path() / "logs").string() + "\n\n" + kNoLog);
}

// The newest log is read from its end, whatever its size: here a sparse file of more
// than 1 GiB, written only at its end.
TEST(ShellLog, DiagnosticsOfAHugeNewestLog) {
  struct Case {
    const char* name;
    std::string end;   // written after the hole
    std::string tail;  // after the header lines
  };
  std::string last200;
  for (int i = 101; i <= 300; ++i) last200 += (i > 101 ? "\n" : "") + ("line " + std::to_string(i));
  const Case cases[] = {
      {"300 lines at the end", numbered_lines(300, "\n"), "--- last 200 lines ---\n" + last200},
      // The first line runs through the hole: longer than what is read, it is not shown.
      {"a line longer than what is read", "a\nb\n", "--- last 1 lines ---\nb"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto logs = dir.path() / "logs";
    fs::create_directory(logs);
    const auto file = logs / "nimbrel.log.2026-12-13";
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // One byte past 1 GiB: ftruncate makes the file sparse, so it takes almost no disk space, and
    // pwrite puts the lines after the hole.
    const off_t hole = (off_t(1) << 30) + 1;
    ASSERT_EQ(::ftruncate(fd.get(), hole), 0);
    ASSERT_EQ(::pwrite(fd.get(), c.end.data(), c.end.size(), hole),
              static_cast<ssize_t>(c.end.size()));
    EXPECT_EQ(diagnostics_text_for(logs), kHeader + logs.string() + "\n\n" + c.tail) << c.name;
  }
}

TEST(ShellLog, LogTailReadsAtMostItsLimitAndNoCutLine) {
  TempDir dir;
  const auto file = dir.path() / "log";
  write_text(file, "abc\ndef\nghi\n");
  EXPECT_EQ(*read_log_tail(file, 200, 100), "abc\ndef\nghi\n");
  // The last 6 bytes are "f\nghi\n"; the cut-off "f" is dropped, leaving "ghi\n". With 2 bytes,
  // "i\n" is itself cut off, so nothing is left.
  EXPECT_EQ(*read_log_tail(file, 200, 6), "ghi\n");
  EXPECT_EQ(*read_log_tail(file, 200, 2), "");
  EXPECT_EQ(*read_log_tail(file, 1, 100), "abc\ndef\nghi\n");
  // Neither a directory nor a FIFO is read (a FIFO without a writer would block).
  EXPECT_FALSE(read_log_tail(dir.path(), 200, 100).ok());
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_log_tail(fifo, 200, 100).ok());
}

// fatal() logs a PANIC line with its location and message and then aborts; EXPECT_EXIT checks that
// stderr names this file. Afterwards the parent reads the log the child wrote and checks that both
// new directories got mode 0700.
TEST(ShellLogDeathTest, FatalWritesThePanicLineBeforeAborting) {
  TempDir dir;
  const auto logs = dir.path() / ".quorvel" / "logs";
  EXPECT_EXIT(
      {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::unsetenv("QVNIMBREL_LOG");
        SystemClock clock;
        auto guard = init_logging(clock);
        fatal("the configuration could not be built");
      },
      ::testing::KilledBySignal(SIGABRT), "panicked at .*shell_log_test.cpp");
  auto files = log_files(logs);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  const std::string text = read_text(files->front());
  EXPECT_NE(text.find("agent starting version=0.8.2"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR qvnimbrel_shell::logging: PANIC - the agent is aborting "
                      "location="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("shell_log_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find("message=\"the configuration could not be built\""), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(logs.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The panic line's own write reports a full disk, so the caller can fall back to stdout.
TEST(ShellLogDeathTest, APanicLineThatCannotBeWrittenIsNotReportedWritten) {
  TempDir dir;
  // After flush_logs has written the startup line, the only log file is replaced by a link to
  // /dev/full, where every write fails with no space left. Exit 1 would mean the failed line was
  // reported as written; exit 2 means there was not exactly one log to replace.
  EXPECT_EXIT(
      {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::unsetenv("QVNIMBREL_LOG");
        SystemClock clock;
        auto guard = init_logging(clock);
        flush_logs(2s);
        auto files = log_files(dir.path() / ".quorvel" / "logs");
        if (!files.ok() || files->size() != 1u) ::_exit(2);
        fs::remove(files->front());
        fs::create_symlink("/dev/full", files->front());
        if (write_log_line_now("a line\n")) ::_exit(1);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An exception thrown in a run_blocking job reaches the panic path, which logs location=<unknown>
// and the exception's text and then aborts; the sleep keeps the main thread alive until the worker
// kills the process.
TEST(ShellLogDeathTest, AnUncaughtExceptionOnAWorkerIsAPanic) {
  TempDir dir;
  const auto logs = dir.path() / ".quorvel" / "logs";
  EXPECT_EXIT(
      {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::unsetenv("QVNIMBREL_LOG");
        SystemClock clock;
        auto guard = init_logging(clock);
        Runtime runtime(clock);
        runtime.run_blocking([] { throw std::runtime_error("a worker failed"); });
        std::this_thread::sleep_for(10s);
      },
      ::testing::KilledBySignal(SIGABRT), "a worker failed");
  auto files = log_files(logs);
  ASSERT_TRUE(files.ok() && files->size() == 1u);
  const std::string text = read_text(files->front());
  EXPECT_NE(text.find("PANIC - the agent is aborting location=<unknown> message=\"a worker "
                      "failed\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qvn::desktop
