// Which user owns the socket at the other end of a TCP connection on this machine, asked of
// the kernel for that one socket (sock_diag), or read from its socket tables (/proc/net/tcp
// and /proc/net/tcp6) where it cannot be asked. Loopback listeners whose callers should be
// this user's own processes (the browser-approval callback, the proxy, the PAC server, the
// browser-extension endpoint) use it to turn away connections from other local users; probes
// of this user's ports use it to tell this user's listener from another user's that holds the
// same port.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// The uid of the listening socket in `table` that takes connections to `local`: one on that
// very address, else one on the unspecified address of either family, with `local`'s port.
// Nothing when no listening line matches.
std::optional<uid_t> find_listener_owner(std::string_view table, const TcpEndpoint& local);

// The uid of the listening socket that takes connections to `local`: the kernel's answer, else
// /proc/net/tcp and then /proc/net/tcp6. Blocks as peer_owner does.
std::optional<uid_t> listener_owner(const TcpEndpoint& local);

// The two ends of the connected TCP socket `connection`: its own (local) and its peer's.
struct ConnectionEnds {
  TcpEndpoint local;
  TcpEndpoint peer;
};

// The ends of `connection`; nothing when either address cannot be read or is not TCP/IP.
std::optional<ConnectionEnds> connection_ends(int connection);

// The uid of the peer's socket of a connection with `ends` (the peer's socket has the peer's
// address as its local end): the kernel's answer, else /proc/net/tcp and /proc/net/tcp6.
// Nothing when there is no such socket, or neither the kernel nor the tables can be read.
// Blocks on the kernel or reads files: callers on an event loop run it apart from the loop.
std::optional<uid_t> peer_owner(const ConnectionEnds& ends);

// The uid of the peer's socket of `connection`, as above.
std::optional<uid_t> peer_owner(int connection);

// Whether the peer of the accepted connection `connection` is a socket owned by this
// process's user. False when the peer is not found in either table, or the tables or the
// connection's addresses cannot be read.
bool peer_is_own_user(int connection);

// What a connect probe of a local port found. The socket that a listener accepts for the
// probe belongs to the listener's user, so the owner of the probe's peer is the user of the
// process that listens (read from the listening socket where the peer shows no user).
struct PortProbe {
  bool listening = false;
  std::optional<uid_t> owner;  // nothing when the listener's socket was not found

  // Something listens, and it is this process's user's: the only listener to take for ours.
  bool own_user() const;
  // Something listens that is not this user's, or whose user could not be read.
  bool foreign() const { return listening && !own_user(); }
};

// The probe of `connection`, a socket whose connect to the probed port has completed; it
// must still be open, so that the listener's side still exists. Blocks as peer_owner does.
PortProbe probe_of_connection(int connection);

// Who holds `address` in a probe that found a foreign listener, for error texts:
// "another user (uid 1001) holds 127.0.0.1:24233", or "a process whose user could not be
// read holds 127.0.0.1:24233".
std::string foreign_holder_text(const PortProbe& probe, std::string_view address);

}  // namespace qvn
