// Termination signals held back while `start` sets up and has not yet recorded its proxy.
#pragma once

#include <signal.h>

#include <optional>

#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::cli {

// Blocks every catchable signal whose default action ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time signals and the rest), but for the faults
// a process raises on itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), in
// the calling thread from construction until release() or destruction, so that one arriving
// meanwhile is seen (pending()) and acted on instead of ending the process at a moment that
// would leave work half done. A signal whose action is
// to ignore it is not held: it stays as ignored as it was. Releasing restores the previous
// mask, and a signal still pending then takes its usual effect.
//
// As the desktop tools' interruption, a held signal ends the tool that runs and every later
// one, so that a tool that never ends cannot keep the process waiting; once an undo begins
// (undoing()), the signals so far are taken as the first and only a further one, a second
// request to end, ends the tools of the undo.
class HeldTerminationSignals : public intercept::ToolInterruption {
 public:
  HeldTerminationSignals();
  ~HeldTerminationSignals() override;
  HeldTerminationSignals(const HeldTerminationSignals&) = delete;
  HeldTerminationSignals& operator=(const HeldTerminationSignals&) = delete;

  // The first held signal that has arrived and not yet been delivered; it stays pending
  // until an undo begins, which takes it (it is still answered here then).
  std::optional<int> pending() const;
  // Another held signal arrived after the undo began.
  bool second_arrived();
  void release();

  int wake_fd() const override { return arrivals_.get(); }
  bool ends_tools() override;
  void undoing() override;

 private:
  // Takes the held signals that have arrived: the first is kept as first_, any other marks a
  // second one.
  void take_arrived();

  sigset_t held_{};
  sigset_t previous_{};
  bool active_ = false;
  // Readable while a held signal is pending; reading it takes that signal.
  UniqueFd arrivals_;
  bool undoing_ = false;
  std::optional<int> first_;
  bool second_ = false;
};

// Ends the process as `signal` would with its default action (terminate), so that whoever
// waits for it sees it killed by that signal. Standard output and error are flushed first.
[[noreturn]] void die_of_signal(int signal);

}  // namespace qvn::cli
