#include "held_signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace qvn::cli {
namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool is_ignored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

HeldTerminationSignals::HeldTerminationSignals() {
  sigemptyset(&held_);
  // Linux keeps a blocked signal pending even when its action is to ignore it; holding an
  // ignored one would turn it into an interruption.
  for (int signal : kTerminationSignals) {
    if (!is_ignored(signal)) sigaddset(&held_, signal);
  }
  active_ = ::pthread_sigmask(SIG_BLOCK, &held_, &previous_) == 0;
}

HeldTerminationSignals::~HeldTerminationSignals() {
  release();
}

std::optional<int> HeldTerminationSignals::pending() const {
  if (!active_) return std::nullopt;
  sigset_t arrived;
  if (::sigpending(&arrived) != 0) return std::nullopt;
  for (int signal : kTerminationSignals) {
    if (sigismember(&held_, signal) == 1 && sigismember(&arrived, signal) == 1) return signal;
  }
  return std::nullopt;
}

void HeldTerminationSignals::release() {
  if (!active_) return;
  active_ = false;
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void die_of_signal(int signal) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Not reached: the default action of the three termination signals ends the process.
  ::_exit(128 + signal);
}

}  // namespace qvn::cli
