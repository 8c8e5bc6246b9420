// Marking a descriptor close-on-exec, for descriptors opened by code that cannot ask for it
// when it opens them (Asio's sockets and accepted connections).
#pragma once

#include "qvnimbrel/base/result.hpp"

namespace qvn {

// Sets FD_CLOEXEC on `fd`, keeping its other descriptor flags. The error keeps its errno.
Result<void> set_close_on_exec(int fd);

}  // namespace qvn
