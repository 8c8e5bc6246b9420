// For tests of checks that tell this user's sockets from another user's: runs a body in a
// forked child that has left root for the unprivileged uid and gid 65534. Only a test running
// as root can use it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvn::testing {

// Exit status 125 in the child: it could not leave root.
inline constexpr int kCouldNotLeaveRoot = 125;

// The exit status of `body()` run as uid and gid 65534 in a forked child, or -1 when the
// child could not be made or did not exit. `body` runs after fork() in a process that may
// have other threads: it must not allocate.
template <class Body>
int exit_code_as_other_user(Body body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(kCouldNotLeaveRoot);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qvn::testing
