// Numeric socket addresses ("127.0.0.1:8080", "[::1]:8080") and TCP connect probes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/base/socket_owner.hpp"

namespace qvn::cli {

class SocketAddress {
 public:
  // Parses an IPv4 address with a port or a bracketed IPv6 address with a port.
  // Host names are refused.
  static std::optional<SocketAddress> parse(std::string_view text);
  static SocketAddress loopback_v4(std::uint16_t port);

  bool is_v6() const { return storage_.ss_family == AF_INET6; }
  std::uint16_t port() const;
  // Standard text form: "1.2.3.4:80" or "[::1]:80".
  std::string text() const;
  // The address a local client reaches a listener on this address at: the address
  // itself, or the loopback of the same family for an unspecified address.
  SocketAddress connect_target() const;
  // 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address.
  bool is_loopback() const;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_size() const;

 private:
  sockaddr_storage storage_{};
};

// Parses a port: decimal digits (an optional leading '+'), 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// One TCP connect with a time-out: whether the connection completed, and the user of the
// process that listens (the connection is closed at once). Only a listener of this user's
// (PortProbe::own_user) is ever taken for this user's agent.
PortProbe probe_tcp(const SocketAddress& address,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(400));

}  // namespace qvn::cli
