#include "socket_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn::cli {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // A lone "+" leaves the text empty, which is rejected on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Leading zeros are allowed ("00080" is 80); the range is checked as digits accumulate.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // The check runs on every digit, so value stays at most 65535 before the next multiply and
    // cannot wrap; for example, "70000" fails when it reaches 70000.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

// Ports inside socket addresses take digits only.
std::optional<std::uint16_t> parse_address_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  return parse_port(text);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The first ']' must be followed by ':' and at least one more character, so "[::1]", "[::1]:"
    // and "[::1]80" are all rejected.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parse_address_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage_);
    sa->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return std::nullopt;
    sa->sin6_port = htons(*port);
    return out;
  }
  // Without brackets, the last colon splits host from port; for example, "::1:80" gives the host
  // "::1", which fails the AF_INET conversion below.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_address_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage_);
  sa->sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return std::nullopt;
  sa->sin_port = htons(*port);
  return out;
}

SocketAddress SocketAddress::loopback_v4(std::uint16_t port) {
  SocketAddress out;
  auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage_);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa->sin_port = htons(port);
  return out;
}

std::uint16_t SocketAddress::port() const {
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

socklen_t SocketAddress::raw_size() const {
  // The length given to connect must match the family stored in storage_.
  return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // IPv6 is printed in brackets, so the text parses back; for example, "[::1]:8080".
  if (is_v6()) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf,
              sizeof buf);
    std::string out = "[";
    out += buf;
    out += "]:";
    out += std::to_string(port());
    return out;
  }
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port());
}

SocketAddress SocketAddress::connect_target() const {
  SocketAddress out = *this;
  if (is_v6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage_);
    if (IN6_IS_ADDR_UNSPECIFIED(&sa->sin6_addr)) sa->sin6_addr = in6addr_loopback;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage_);
    if (sa->sin_addr.s_addr == htonl(INADDR_ANY)) sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  return out;
}

bool SocketAddress::is_loopback() const {
  if (is_v6()) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage_);
    if (IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr) && sa->sin6_addr.s6_addr[12] == 127;
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage_);
  return (ntohl(sa->sin_addr.s_addr) >> 24) == 127;
}

PortProbe probe_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(address.is_v6() ? AF_INET6 : AF_INET,
                       SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Any failure to create the socket or to connect yields a default PortProbe.
  if (!fd.valid()) return {};
  bool connected = false;
  // On loopback, connect can succeed at once, even on a non-blocking socket.
  if (::connect(fd.get(), address.raw(), address.raw_size()) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    int rc;
    do {
      // A signal restarts the poll with the full timeout again; rc == 0 means the time ran out and
      // the port counts as not connected.
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT alone does not mean success: SO_ERROR carries the connect result, and a refused
      // connection shows up as a nonzero err.
      connected = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  if (!connected) return {};
  // Read while the connection is open, so that the listener's side is still in the tables.
  return probe_of_connection(fd.get());
}

}  // namespace qvn::cli
