// Asking the kernel for one TCP socket by its address (sock_diag over netlink): a lookup in
// the kernel's own tables, where reading /proc/net/tcp walks every socket of the machine
// (milliseconds of kernel time on a busy one, for each look).
#pragma once

#include <sys/types.h>

#include <optional>

#include "qvnimbrel/base/socket_owner.hpp"

namespace qvn {

// What the kernel answered about one socket.
struct DiagAnswer {
  bool asked = false;          // false: the kernel could not be asked; read the tables instead
  std::optional<uid_t> owner;  // the socket's uid; nothing when there is no such socket
};

// The owner of the connected socket whose local end is `local` and remote end `remote`.
DiagAnswer diag_connection_owner(const TcpEndpoint& local, const TcpEndpoint& remote);

// The owner of the listening socket that takes connections to `local` (the one the kernel
// would hand them to: on that address, else on the unspecified one).
DiagAnswer diag_listener_owner(const TcpEndpoint& local);

}  // namespace qvn
