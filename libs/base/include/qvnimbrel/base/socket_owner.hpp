// Which user owns the socket at the other end of a TCP connection on this machine, read
// from the kernel's socket tables (/proc/net/tcp and /proc/net/tcp6). Loopback listeners
// whose callers should be this user's own processes (the browser-approval callback, the
// browser-extension endpoint) use it to turn away connections from other local users.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn {

// One end of a TCP connection. IPv4 addresses are held in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), the form the IPv6 table shows them in, so that both tables compare alike.
struct TcpEndpoint {
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;

  bool operator==(const TcpEndpoint&) const = default;
};

// The endpoint of an AF_INET or AF_INET6 socket address; nothing for any other family.
std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& address);

// The uid of the socket in `table` (the text of /proc/net/tcp or /proc/net/tcp6) whose
// local end is `local` and whose remote end is `remote`. Lines that do not read as a
// socket line are skipped; nothing when no line matches.
std::optional<uid_t> find_socket_owner(std::string_view table, const TcpEndpoint& local,
                                       const TcpEndpoint& remote);

// The two ends of the connected TCP socket `connection`: its own (local) and its peer's.
struct ConnectionEnds {
  TcpEndpoint local;
  TcpEndpoint peer;
};

// The ends of `connection`; nothing when either address cannot be read or is not TCP/IP.
std::optional<ConnectionEnds> connection_ends(int connection);

// The uid of the peer's socket of a connection with `ends`, read from /proc/net/tcp and
// /proc/net/tcp6 (the peer's socket has the peer's address as its local end). Nothing when
// the peer is not found in either table or the tables cannot be read. Reads files: callers on
// an event loop run it apart from the loop.
std::optional<uid_t> peer_owner(const ConnectionEnds& ends);

// The uid of the peer's socket of `connection`, as above.
std::optional<uid_t> peer_owner(int connection);

// Whether the peer of the accepted connection `connection` is a socket owned by this
// process's user. False when the peer is not found in either table, or the tables or the
// connection's addresses cannot be read.
bool peer_is_own_user(int connection);

}  // namespace qvn
