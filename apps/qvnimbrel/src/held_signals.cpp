#include "held_signals.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace qvn::cli {
namespace {

// Every signal that can be caught and whose default action ends the process, save those a
// fault of the process itself raises at once (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS, SIGABRT): blocking those cannot defer them. SIGKILL and SIGSTOP cannot be blocked.
std::vector<int> termination_signals() {
  std::vector<int> signals = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
  // The real-time signals the C library leaves to programs.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

const std::vector<int>& held_signals() {
  static const std::vector<int> signals = termination_signals();
  return signals;
}

bool is_ignored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

HeldTerminationSignals::HeldTerminationSignals() {
  sigemptyset(&held_);
  // Linux keeps a blocked signal pending even when its action is to ignore it; holding an
  // ignored one would turn it into an interruption.
  for (int signal : held_signals()) {
    if (!is_ignored(signal)) sigaddset(&held_, signal);
  }
  active_ = ::pthread_sigmask(SIG_BLOCK, &held_, &previous_) == 0;
  if (active_) arrivals_.reset(::signalfd(-1, &held_, SFD_CLOEXEC | SFD_NONBLOCK));
}

HeldTerminationSignals::~HeldTerminationSignals() {
  release();
}

std::optional<int> HeldTerminationSignals::pending() const {
  if (first_) return first_;
  if (!active_) return std::nullopt;
  sigset_t arrived;
  if (::sigpending(&arrived) != 0) return std::nullopt;
  for (int signal : held_signals()) {
    if (sigismember(&held_, signal) == 1 && sigismember(&arrived, signal) == 1) return signal;
  }
  return std::nullopt;
}

void HeldTerminationSignals::take_arrived() {
  if (!active_) return;
  if (!arrivals_.valid()) {
    // Without the descriptor nothing can be taken: a pending signal counts as it stands.
    if (undoing_ && !first_) first_ = pending();
    return;
  }
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t got = ::read(arrivals_.get(), &info, sizeof info);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof info)) return;
    if (!first_) {
      first_ = static_cast<int>(info.ssi_signo);
    } else {
      second_ = true;
    }
  }
}

bool HeldTerminationSignals::ends_tools() {
  if (!undoing_) return pending().has_value();
  take_arrived();
  return second_;
}

void HeldTerminationSignals::undoing() {
  undoing_ = true;
  take_arrived();
}

bool HeldTerminationSignals::second_arrived() {
  if (undoing_) take_arrived();
  return second_;
}

void HeldTerminationSignals::release() {
  if (!active_) return;
  active_ = false;
  arrivals_.reset();
  // A signal an undo took is made pending again, so that it still takes its usual effect.
  if (first_) ::pthread_kill(::pthread_self(), *first_);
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
  // Not reached: the default action of every held signal ends the process.
  ::_exit(128 + signal);
}

}  // namespace qvn::cli
