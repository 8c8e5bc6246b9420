// The relay between a run for another user's home and root's own outputs, with a forked
// child in the run's place and this process's standard output a full pipe that no one reads.
#include "owner_relay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace qvn::cli {
namespace {

// This process's standard output swapped for a pipe that is full and never read, put back on
// destruction.
class FullStdout {
 public:
  FullStdout() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = UniqueFd(fds[0]);
    UniqueFd write_end(fds[1]);
    ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
    const std::string block(65536, 'x');
    while (::write(write_end.get(), block.data(), block.size()) > 0) {
    }
    ::fcntl(write_end.get(), F_SETFL, 0);
    std::fflush(stdout);
    saved_ = UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    ::dup2(write_end.get(), STDOUT_FILENO);
  }
  ~FullStdout() { ::dup2(saved_.get(), STDOUT_FILENO); }

 private:
  UniqueFd read_end_;
  UniqueFd saved_;
};

// Once a signal has come, the child's output is read whatever root's output does: a child that
// holds the signal while it writes far more than a pipe and the relay's 64 KiB take still
// gets to act on it. Without that the child would wait in its write for good (its alarm
// ends it then, and the test fails instead of hanging).
TEST(OwnerRelay, AHeldSignalIsActedOnWhileRootsOutputTakesNothing) {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &watched, &previous), 0);
  UniqueFd signals(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  ASSERT_TRUE(signals.valid());
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);

  RelayEnd end;
  {
    FullStdout full;
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(20);
      sigset_t unblock_alarm;
      sigemptyset(&unblock_alarm);
      sigaddset(&unblock_alarm, SIGALRM);
      ::sigprocmask(SIG_UNBLOCK, &unblock_alarm, nullptr);
      const std::string chunk(65536, 'o');
      for (int i = 0; i < 8; ++i) {
        if (::write(out[1], chunk.data(), chunk.size()) < 0) ::_exit(5);
      }
      sigset_t pending;
      ::sigpending(&pending);
      ::_exit(sigismember(&pending, SIGTERM) == 1 ? 3 : 4);
    }
    ASSERT_GT(child, 0);
    ::close(out[1]);
    ::close(err[1]);
    ::kill(::getpid(), SIGTERM);  // read through the signalfd and handed on
    end = relay_until_exit(child, signals.get(), UniqueFd(out[0]), UniqueFd(err[0]), {});
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(WIFEXITED(end.wait_status)) << end.wait_status;
  EXPECT_EQ(WEXITSTATUS(end.wait_status), 3);
  EXPECT_FALSE(end.own_signal.has_value());
}

}  // namespace
}  // namespace qvn::cli
