// Root's run for another user's home goes on as that user in a child of its own, while root's
// process stays to pass the child's output on and to hand it the signals meant for the run.
#pragma once

#include <string>
#include <vector>

#include "home_owner.hpp"
#include "qvnimbrel/base/result.hpp"

namespace qvn::cli {

// Runs this program again with `argv` and `env` as `owner`, in `home`, and waits for it:
// - the child gets a session of its own with no controlling terminal, /dev/null as standard
//   input, pipes as standard output and error, no other descriptor, default signal
//   dispositions and an empty signal mask, a umask no looser than 022 (root's, with 022
//   added), then the account's groups, group and user id (real, effective and saved), after
//   which root's rights must be out of reach, and a new session keyring of the account's
//   own. It is undumpable from before its ids change until the exec, so that no one but root
//   can attach to it while it holds a copy of root's memory; the program it runs is the
//   user's like any other of the user's;
// - once the child runs the program as the owner, this process writes `switched_note` on its
//   standard error, then relays the child's output and hands on the termination signals it
//   gets (relay_until_exit), never waiting on its own outputs.
// Returns the child's exit status; a child killed by a signal ends this process by the same
// signal, without a core. The error is one sentence, when the child could not be started or
// could not become the owner (nothing of the command ran then).
Result<int> run_as_owner(const HomeOwner& owner, const std::string& home,
                         const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& switched_note);

}  // namespace qvn::cli
