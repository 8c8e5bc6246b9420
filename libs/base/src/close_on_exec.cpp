/*
 * Turns on FD_CLOEXEC for a descriptor and keeps its other descriptor flags.
 */
#include "qvnimbrel/base/close_on_exec.hpp"

#include <fcntl.h>

namespace qvn {

Result<void> set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return Error::last_os();
  // When the flag is already set, the second fcntl is skipped.
  if ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return Error::last_os();
  }
  return ok();
}

}  // namespace qvn
