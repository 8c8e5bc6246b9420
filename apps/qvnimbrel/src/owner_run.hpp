// Root's run for another user's home goes on as that user in a child of its own, while root's
// process stays to pass the child's output on and to hand it the signals meant for the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "home_owner.hpp"
#include "qvnimbrel/base/result.hpp"

namespace qvn::cli {

// Runs this program again with `argv` and `env` as `owner`, in `home`, and waits for it:
// - the child gets a session of its own with no controlling terminal, /dev/null as standard
//   input, pipes as standard output and error, no other descriptor, default signal
//   dispositions and an empty signal mask, then the account's groups, group and user id
//   (real, effective and saved), after which root's rights must be out of reach;
// - this process calls `on_switched` once the child runs the program as the owner, then
//   writes what the child writes to its own standard output and error (control bytes shown
//   when that is a terminal), hands on the termination signals it gets, and once the child
//   has exited passes on what is left in the pipes without waiting for their end.
// Returns the child's exit status; a child killed by a signal ends this process by the same
// signal. The error is one sentence, when the child could not be started or could not become
// the owner (nothing of the command ran then).
Result<int> run_as_owner(const HomeOwner& owner, const std::string& home,
                         const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::function<void()>& on_switched);

}  // namespace qvn::cli
