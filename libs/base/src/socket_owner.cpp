#include "qvnimbrel/base/socket_owner.hpp"
#include "qvnimbrel/base/own_user.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/text.hpp"
#include "socket_diag.hpp"

namespace qvn {
namespace {

// The column of the owner's uid: "sl local_address rem_address st tx:rx tr:when retrnsmt uid".
constexpr std::size_t kUidColumn = 7;
constexpr std::size_t kStateColumn = 3;
constexpr std::string_view kListenState = "0A";

std::optional<std::uint32_t> parse_hex(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each
// 32-bit word of the address as a number in this machine's byte order, so each word is
// read back as a number and stored in that order; the port is printed as a number.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if ((address.size() != 8 && address.size() != 32) || port.size() != 4) return std::nullopt;
  TcpEndpoint endpoint;
  const std::size_t words = address.size() / 8;
  // An IPv4 address takes the last word of the mapped form ::ffff:a.b.c.d.
  const std::size_t first_byte = words == 1 ? 12 : 0;
  if (words == 1) endpoint.address[10] = endpoint.address[11] = 0xff;
  for (std::size_t i = 0; i < words; ++i) {
    auto word = parse_hex(address.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(endpoint.address.data() + first_byte + i * 4, &*word, 4);
  }
  auto port_value = parse_hex(port);
  if (!port_value) return std::nullopt;
  endpoint.port = static_cast<std::uint16_t>(*port_value);
  return endpoint;
}

std::optional<uid_t> parse_uid(std::string_view digits) {
  uid_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<uid_t> owner_in_file(const char* path, const TcpEndpoint& local,
                                   const TcpEndpoint& remote) {
  auto table = read_file(path);
  if (!table.ok()) return std::nullopt;
  return find_socket_owner(*table, local, remote);
}

std::optional<TcpEndpoint> end_of(int fd, int (*name_of)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (name_of(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return endpoint_of(address);
}

}  // namespace

std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& address) {
  TcpEndpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    endpoint.address[10] = endpoint.address[11] = 0xff;
    std::memcpy(endpoint.address.data() + 12, &v4.sin_addr, 4);
    endpoint.port = ntohs(v4.sin_port);
    return endpoint;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

std::optional<uid_t> find_socket_owner(std::string_view table, const TcpEndpoint& local,
                                       const TcpEndpoint& remote) {
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    const std::vector<std::string_view> columns = text::split_white_space(line);
    if (columns.size() <= kUidColumn) continue;
    if (parse_endpoint(columns[1]) != local || parse_endpoint(columns[2]) != remote) continue;
    if (auto uid = parse_uid(columns[kUidColumn])) return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> find_listener_owner(std::string_view table, const TcpEndpoint& local) {
  // A listener on the very address wins over one on the unspecified address: the kernel hands
  // a connection to the most specific one, and only such listeners can share a port.
  TcpEndpoint any_v4;
  any_v4.address[10] = any_v4.address[11] = 0xff;
  const TcpEndpoint any_v6;
  int best_rank = 3;
  std::optional<uid_t> best;
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    const std::vector<std::string_view> columns = text::split_white_space(line);
    if (columns.size() <= kUidColumn || columns[kStateColumn] != kListenState) continue;
    std::optional<TcpEndpoint> at = parse_endpoint(columns[1]);
    if (!at || at->port != local.port) continue;
    const int rank = at->address == local.address    ? 0
                     : at->address == any_v4.address ? 1
                     : at->address == any_v6.address ? 2
                                                     : 3;
    if (rank >= best_rank) continue;
    if (auto uid = parse_uid(columns[kUidColumn])) {
      best_rank = rank;
      best = uid;
    }
  }
  return best;
}

std::optional<uid_t> listener_owner(const TcpEndpoint& local) {
  if (const DiagAnswer asked = diag_listener_owner(local); asked.asked) return asked.owner;
  std::optional<uid_t> owner;
  if (auto table = read_file("/proc/net/tcp"); table.ok()) {
    owner = find_listener_owner(*table, local);
  }
  // A listener of the IPv6 table on :: also takes IPv4 connections (unless it is IPv6-only,
  // which the table does not show; such a one cannot share a port with an IPv4 listener).
  if (!owner) {
    if (auto table = read_file("/proc/net/tcp6"); table.ok()) {
      owner = find_listener_owner(*table, local);
    }
  }
  return owner;
}

std::optional<ConnectionEnds> connection_ends(int connection) {
  const auto local = end_of(connection, ::getsockname);
  const auto peer = end_of(connection, ::getpeername);
  if (!local || !peer) return std::nullopt;
  return ConnectionEnds{*local, *peer};
}

std::optional<uid_t> peer_owner(const ConnectionEnds& ends) {
  // The peer's socket has the peer's address as its local end and ours as its remote end.
  // The kernel is asked for that one socket; the tables are read only where it cannot be.
  if (const DiagAnswer asked = diag_connection_owner(ends.peer, ends.local); asked.asked) {
    return asked.owner;
  }
  // An IPv4 peer may also be an IPv6 socket connected to ::ffff:127.0.0.1, listed in tcp6.
  std::optional<uid_t> owner = owner_in_file("/proc/net/tcp", ends.peer, ends.local);
  if (!owner) owner = owner_in_file("/proc/net/tcp6", ends.peer, ends.local);
  return owner;
}

std::optional<uid_t> peer_owner(int connection) {
  const auto ends = connection_ends(connection);
  if (!ends) return std::nullopt;
  return peer_owner(*ends);
}

bool peer_is_own_user(int connection) {
  const std::optional<uid_t> owner = peer_owner(connection);
  return owner && is_own_user(*owner);
}

bool PortProbe::own_user() const {
  return listening && owner && is_own_user(*owner);
}

PortProbe probe_of_connection(int connection) {
  const std::optional<ConnectionEnds> ends = connection_ends(connection);
  if (!ends) return PortProbe{true, std::nullopt};
  std::optional<uid_t> owner = peer_owner(*ends);
  // The listener's side of the connection shows as root's where it has no process behind it:
  // on kernels that show a socket's user through its file, while the connection still waits
  // to be accepted, and on every kernel once the listening process closed it (its last state
  // keeps no user). The listening socket itself has its process's user on every kernel.
  if (!owner || *owner == 0) {
    if (std::optional<uid_t> listener = listener_owner(ends->peer)) owner = listener;
  }
  return PortProbe{true, owner};
}

std::string foreign_holder_text(const PortProbe& probe, std::string_view address) {
  std::string holder = probe.owner ? "another user (uid " + std::to_string(*probe.owner) + ")"
                                   : std::string("a process whose user could not be read");
  return holder + " holds " + std::string(address);
}

}  // namespace qvn
