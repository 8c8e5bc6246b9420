// Root's process while a run for another user's home goes on as that user: it passes the
// run's output on to its own standard output and error and hands the run the signals meant
// for it, and neither ever waits for the other. Root's output may be a pipe nobody reads or a
// terminal on hold; a signal is still handed on and acted on at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn::cli {

struct RelayEnd {
  int wait_status = 0;  // the child's, as waitpid gave it
  // A signal that would end this process, which came once the child had exited while its
  // output was still being passed on: this process ends by it.
  std::optional<int> own_signal;
};

// Relays until the child has exited and what it had written is passed on:
// - `out` and `err` (the read ends of the child's standard output and error) go to this
//   process's standard output and error, control bytes shown when that is a terminal;
//   `first_err` goes to standard error before anything of the child's, and nothing of the
//   child's standard output goes before it;
// - this process's outputs are never written in a way that waits: a pipe or terminal is
//   written through a non-blocking descriptor of its own, a socket with non-blocking sends;
//   while an output cannot take more, up to 64 KiB of the child's output waits for it, and
//   the child's writes wait after that;
// - every signal read from `signals` (a signalfd holding SIGCHLD and the signals that would
//   end this process) is handed on to the child as soon as it comes; from then on the run is
//   ending: the child's pipes are read whatever the outputs do, so that it is never kept from
//   acting on the signal by a full pipe, and what goes past the 64 KiB that wait is dropped;
// - once the child has exited, what is already in its pipes is passed on, without waiting
//   for their end; an ending run waits at most a second more for its outputs, and a signal
//   that comes in the meantime ends the wait at once (`own_signal`).
RelayEnd relay_until_exit(pid_t child, int signals, UniqueFd out, UniqueFd err,
                          std::string first_err);

}  // namespace qvn::cli
