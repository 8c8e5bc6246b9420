// For tests of checks that tell this user's sockets from another user's: runs a body in a
// forked child that has left root for the unprivileged uid and gid 65534, or makes a socket
// that belongs to that uid. Only a test running as root can use them.
#pragma once

#include <sys/fsuid.h>
#include <sys/socket.h>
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

inline constexpr uid_t kOtherUid = 65534;

// While it lives, this thread's file-system user is uid 65534 (root only: ok() is false
// otherwise), and the sockets it makes or accepts belong to that user: a socket takes the
// file-system user of the thread that makes it, and an accepted one that of the thread that
// accepts it. Only this thread changes.
class AsOtherUser {
 public:
  AsOtherUser() {
    if (::geteuid() != 0) return;
    previous_ = ::setfsuid(kOtherUid);
    ok_ = ::setfsuid(kOtherUid) == static_cast<int>(kOtherUid);
  }
  ~AsOtherUser() {
    if (previous_ >= 0) ::setfsuid(static_cast<uid_t>(previous_));
  }
  AsOtherUser(const AsOtherUser&) = delete;
  AsOtherUser& operator=(const AsOtherUser&) = delete;
  bool ok() const { return ok_; }

 private:
  int previous_ = -1;
  bool ok_ = false;
};

// A socket of uid 65534 (a listener made so shows as that user's in the kernel's socket
// tables, and so do the connections it holds until they are accepted), or -1 when this
// process cannot act as that user.
inline int socket_of_other_user(int domain, int type) {
  AsOtherUser other;
  return other.ok() ? ::socket(domain, type, 0) : -1;
}

}  // namespace qvn::testing
