// Termination signals held back while `start` sets up and has not yet recorded its proxy.
#pragma once

#include <signal.h>

#include <optional>

namespace qvn::cli {

// Blocks every catchable signal whose default action ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time signals and the rest), but for the faults
// a process raises on itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), in
// the calling thread from construction until release() or destruction, so that one arriving
// meanwhile is seen (pending()) and acted on instead of ending the process at a moment that
// would leave work half done. A signal whose action is
// to ignore it is not held: it stays as ignored as it was. Releasing restores the previous
// mask, and a signal still pending then takes its usual effect.
class HeldTerminationSignals {
 public:
  HeldTerminationSignals();
  ~HeldTerminationSignals();
  HeldTerminationSignals(const HeldTerminationSignals&) = delete;
  HeldTerminationSignals& operator=(const HeldTerminationSignals&) = delete;

  // The first held signal that has arrived and not yet been delivered; it stays pending.
  std::optional<int> pending() const;
  void release();

 private:
  sigset_t held_{};
  sigset_t previous_{};
  bool active_ = false;
};

// Ends the process as `signal` would with its default action (terminate), so that whoever
// waits for it sees it killed by that signal. Standard output and error are flushed first.
[[noreturn]] void die_of_signal(int signal);

}  // namespace qvn::cli
