#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "qvnimbrel/base/detached_thread.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "qvnimbrel/testing/thread_limit.hpp"

namespace {

qvn::ProcessSpec sh(const std::string& script) {
  qvn::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.env = {"PATH=/usr/bin:/bin", "ONLY=this"};
  return spec;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A background process a test's command left running, ended by the pid the command wrote
// to `pid_file`.
class Leftover {
 public:
  explicit Leftover(std::filesystem::path pid_file) : pid_file_(std::move(pid_file)) {}
  ~Leftover() {
    std::string text = qvn::testing::read_bytes(pid_file_);
    int pid = std::atoi(text.c_str());
    if (pid > 1) ::kill(pid, SIGKILL);
  }
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;

 private:
  std::filesystem::path pid_file_;
};

}  // namespace

TEST(Process, CapturesBothStreamsAndStatus) {
  auto r = qvn::run_process(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, ExplicitEnvironmentOnly) {
  auto r = qvn::run_process(sh("env | sort"));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->out.find("ONLY=this"), std::string::npos);
  EXPECT_EQ(r->out.find("HOME="), std::string::npos);
}

TEST(Process, LargeOutputOnBothPipesAndStdin) {
  auto spec = sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; wc -c");
  spec.stdin_data = std::string(2000000, 'x');
  auto r = qvn::run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 3000000u + 8u);
  EXPECT_EQ(r->err.size(), 3000000u);
}

TEST(Process, SignalsAreDefaultInChild) {
  std::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE at its default the writer dies of it instead of seeing EPIPE.
  auto r = qvn::run_process(sh("yes | head -c 1 >/dev/null; echo ${PIPESTATUS:-done}"));
  ASSERT_TRUE(r.ok());
  auto k = qvn::run_process(sh("kill -PIPE $$"));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->term_signal, SIGPIPE);
}

TEST(Process, MissingProgramAndTimeout) {
  qvn::ProcessSpec spec;
  spec.argv = {"definitely-not-a-program-qvn"};
  spec.env = {"PATH=/usr/bin:/bin"};
  auto r = qvn::run_process(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code, ENOENT);

  auto slow = sh("sleep 5");
  slow.timeout = std::chrono::milliseconds(200);
  auto t = qvn::run_process(slow);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().os_code, ETIMEDOUT);
}

TEST(Process, TimeoutHoldsAfterTheChildClosesItsOutput) {
  auto spec = sh("exec >/dev/null 2>&1; exec sleep 4");
  spec.timeout = std::chrono::milliseconds(1000);
  auto start = std::chrono::steady_clock::now();
  auto r = qvn::run_process(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code, ETIMEDOUT);
  EXPECT_LT(seconds_since(start), 3.5);  // not the whole sleep
}

// The child exits at once and leaves a background process holding its output pipes: the
// run ends with the child, keeps its status and output, and never reports a time-out.
TEST(Process, ChildExitEndsTheRunThoughADescendantHoldsItsPipes) {
  struct Case {
    std::optional<std::chrono::milliseconds> timeout;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {std::chrono::milliseconds(1000), 0},
      {std::chrono::milliseconds(10000), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout ? std::to_string(c.timeout->count()) + " ms" : "no time-out");
    qvn::testing::TempDir tmp;
    const auto pid_file = tmp / "leftover.pid";
    Leftover leftover(pid_file);
    auto spec = sh("echo before; echo late >&2; sleep 4 & echo $! >'" + pid_file.string() +
                   "'; exit " + std::to_string(c.status));
    spec.timeout = c.timeout;
    auto start = std::chrono::steady_clock::now();
    auto r = qvn::run_process(spec);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->exit_code, c.status);
    EXPECT_EQ(r->out, "before\n");
    EXPECT_EQ(r->err, "late\n");
    EXPECT_LT(seconds_since(start), 3.5);  // neither the deadline nor the sleep waited out
  }
}

// A run given up ends the child's whole process group (here the child's background sleep)
// as soon as the wake descriptor turns readable and `asked` says so; one given up before
// the start starts nothing.
TEST(Process, ARunGivenUpEndsTheChildsWholeGroup) {
  qvn::testing::TempDir tmp;
  const auto pid_file = tmp / "grandchild.pid";
  Leftover leftover(pid_file);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  qvn::UniqueFd wake_read(fds[0]), wake_write(fds[1]);
  int asked = 0;
  auto spec = sh("sleep 60 & echo $! >'" + pid_file.string() + "'; wait");
  spec.cancel = qvn::ProcessSpec::Cancel{wake_read.get(), [&] { return asked++ > 0; }};
  std::thread waker([&] {
    for (int i = 0; i < 500 && qvn::testing::read_bytes(pid_file).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    [[maybe_unused]] auto n = ::write(wake_write.get(), "x", 1);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = qvn::run_process(spec);
  waker.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code, ECANCELED);
  EXPECT_LT(seconds_since(start), 30);
  const int grandchild = std::atoi(qvn::testing::read_bytes(pid_file).c_str());
  ASSERT_GT(grandchild, 1);
  // Ended with the group; its parent was reaped, so it is reaped by init soon after.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0 ||
           qvn::testing::read_bytes("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") !=
               std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the child's background process still runs";

  auto never = sh("echo started >'" + (tmp / "never").string() + "'");
  never.cancel = qvn::ProcessSpec::Cancel{-1, [] { return true; }};
  auto refused = qvn::run_process(never);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code, ECANCELED);
  EXPECT_FALSE(std::filesystem::exists(tmp / "never"));
}

TEST(Process, EnvHelpers) {
  auto env = qvn::env_set({"A=1", "B=2"}, "A", "3");
  EXPECT_EQ(qvn::env_get(env, "A"), "3");
  EXPECT_EQ(qvn::env_unset(env, "B").size(), 1u);
  EXPECT_FALSE(qvn::env_get(env, "C").has_value());
}

TEST(Process, OwnExecutableNamesThisProgram) {
  auto exe = qvn::own_executable();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->filename(), "base_tests");
  EXPECT_TRUE(exe->is_absolute());
}

TEST(Process, ReapInBackgroundLeavesNoZombie) {
  qvn::DetachedSpec spec;
  spec.process = sh("exit 0");
  auto pid = qvn::spawn_detached(spec);
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE(qvn::reap_in_background(*pid));
  const std::filesystem::path entry = "/proc/" + std::to_string(*pid);
  for (int i = 0; i < 100 && std::filesystem::exists(entry); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(Process, ReapInBackgroundHandsOverTheWaitStatus) {
  qvn::DetachedSpec spec;
  spec.process = sh("exit 3");
  auto pid = qvn::spawn_detached(spec);
  ASSERT_TRUE(pid.ok());
  std::promise<int> ended;
  auto status = ended.get_future();
  ASSERT_TRUE(qvn::reap_in_background(*pid, [&ended](int s) { ended.set_value(s); }));
  ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const int s = status.get();
  ASSERT_TRUE(WIFEXITED(s));
  EXPECT_EQ(WEXITSTATUS(s), 3);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid)));
}

// Exits 0 when a program started by a launcher that left SIGCHLD ignored (the kernel would
// then reap its children unasked) still learns the exit status of the children it runs.
[[noreturn]] void run_with_sigchld_ignored() {
  using qvn::testing::fail_child;
  std::signal(SIGCHLD, SIG_IGN);
  qvn::init_console();
  auto r = qvn::run_process(sh("exit 7"));
  if (!r.ok()) fail_child("the child did not start");
  if (r->exit_code != 7) fail_child("the child's exit status was lost");
  ::_exit(0);
}

TEST(ProcessDeathTest, ALaunchersIgnoredSigchldLosesNoExitStatus) {
  EXPECT_EXIT(run_with_sigchld_ignored(), ::testing::ExitedWithCode(0), "");
}

// Exits 0 when, with no thread to be had (the process limit reached), starting one reports
// false and a body that owned a descriptor has closed it.
[[noreturn]] void start_threads_past_the_limit() {
  using qvn::testing::fail_child;
  qvn::testing::refuse_new_threads();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_child("no pipe");
  qvn::UniqueFd read_end(fds[0]);
  if (qvn::start_detached_thread([write_end = qvn::UniqueFd(fds[1])] {})) {
    fail_child("a thread started past the limit");
  }
  char byte;
  if (::read(read_end.get(), &byte, 1) != 0) fail_child("the body's descriptor stayed open");
  if (qvn::reap_in_background(::getpid())) fail_child("a reaper started past the limit");
  ::_exit(0);
}

TEST(DetachedThreadDeathTest, NoThreadIsFalseAndReleasesTheBody) {
  EXPECT_EXIT(start_threads_past_the_limit(), ::testing::ExitedWithCode(0), "");
}
