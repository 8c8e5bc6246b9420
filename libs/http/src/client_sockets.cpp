/*
 * Keeps every socket the HTTP client opens in one process-wide registry keyed by descriptor, so
 * that an exchange can find the socket libcurl is about to send on from the addresses libcurl
 * reports. open_client_socket and close_client_socket add and remove entries.
 * ConnectionClaim::take looks a connection up by its local and peer endpoints and holds it until
 * release. While it holds the connection, a claim can poll it for unread input or shut it down. A
 * serial per socket and a holder count keep a reused descriptor number, and a connection shared by
 * several exchanges, apart.
 */
#include "client_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qvn::http::detail {

namespace {

struct Endpoint {
  std::string ip;
  int port = 0;
};

// An unconnected socket fails getpeername, and a family other than IPv4 or IPv6 gives nothing.
std::optional<Endpoint> endpoint_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  Endpoint e;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return std::nullopt;
    e.port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return std::nullopt;
    e.port = ntohs(v6->sin6_port);
  } else {
    return std::nullopt;
  }
  e.ip = text;
  return e;
}

// A null address from libcurl never matches.
bool same(const Endpoint& e, const char* ip, int port) {
  return ip && e.port == port && e.ip == ip;
}

struct Socket {
  std::uint64_t serial = 0;  // tells a socket from a later one given the same number
  std::optional<Endpoint> local;
  std::optional<Endpoint> peer;  // known once connected
  int holders = 0;
};

class Registry {
 public:
  void opened(int fd) {
    std::lock_guard lock(mutex_);
    sockets_[fd] = Socket{++serial_, {}, {}, 0};
  }

  void closed(int fd) {
    std::lock_guard lock(mutex_);
    sockets_.erase(fd);
  }

  // The socket at `where`, held once more; its number, serial and whether it was held.
  struct Found {
    int fd = -1;
    std::uint64_t serial = 0;
    bool held = false;
  };

  Found hold(const ConnectionAddresses& where) {
    std::lock_guard lock(mutex_);
    for (auto& [fd, s] : sockets_) {
      // Addresses are filled in lazily on the first lookup after connect. A socket whose peer is
      // not known yet is skipped and tried again on the next lookup.
      if (!s.peer) {
        s.peer = endpoint_of(fd, true);
        if (!s.peer) continue;
        s.local = endpoint_of(fd, false);
      }
      if (!s.local || !same(*s.local, where.local_ip, where.local_port) ||
          !same(*s.peer, where.peer_ip, where.peer_port)) {
        continue;
      }
      // held is true when another claim already held this socket, which is how a busy HTTP/2
      // connection is told from an idle one.
      Found found{fd, s.serial, s.holders > 0};
      ++s.holders;
      return found;
    }
    return {};
  }

  void let_go(int fd, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(fd);
    // The serial check keeps a claim on a closed descriptor from lowering the count of a later
    // socket that got the same number.
    if (it != sockets_.end() && it->second.serial == serial && it->second.holders > 0) {
      --it->second.holders;
    }
  }

 private:
  std::mutex mutex_;
  std::uint64_t serial_ = 0;
  std::unordered_map<int, Socket> sockets_;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: sockets close during exit too
  return *r;
}

}  // namespace

curl_socket_t open_client_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec so that no child process inherits it.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) registry().opened(fd);
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int close_client_socket(void*, curl_socket_t fd) {
  registry().closed(fd);
  return ::close(fd);
}

bool ConnectionClaim::take(const ConnectionAddresses& where) {
  release();
  const Registry::Found found = registry().hold(where);
  if (found.fd < 0) return false;
  fd_ = found.fd;
  serial_ = found.serial;
  shared_ = found.held;
  return true;
}

void ConnectionClaim::release() {
  if (fd_ >= 0) registry().let_go(fd_, serial_);
  fd_ = -1;
  shared_ = false;
}

bool ConnectionClaim::has_unread_input() const {
  if (fd_ < 0) return false;
  // A zero timeout makes this a non-blocking check; POLLRDHUP also counts a peer that closed its
  // end as waiting input.
  pollfd p{fd_, POLLIN | POLLPRI | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

void ConnectionClaim::discard_connection() const {
  if (fd_ < 0) return;
  char sink[4096];
  // Bounded: a peer that keeps sending is cut off by the shutdown all the same.
  for (int i = 0; i < 16; ++i) {
    // MSG_DONTWAIT ends the loop as soon as nothing is left; at most 16 reads of 4096 bytes, 64
    // KiB, are drained.
    if (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace qvn::http::detail
