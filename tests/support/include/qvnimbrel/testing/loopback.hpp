// Loopback helpers for test servers and clients: a listening socket on 127.0.0.1 at a port the
// kernel picks, a connection to such a port and one raw request/reply exchange.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn::testing {

struct LoopbackListener {
  UniqueFd fd;
  int port = 0;

  explicit LoopbackListener(int backlog = 8) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
};

// A loopback socket that listens but never accepts or answers: connections land in its
// queue, so a test can tell whether anything tried to reach it.
class SilentListener {
 public:
  SilentListener() : listener_(64) { ::fcntl(listener_.fd.get(), F_SETFL, O_NONBLOCK); }

  int port() const { return listener_.port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
  // A connection waiting in the queue, or -1; the caller closes it.
  int accept() const { return ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC); }
  bool was_contacted() const {
    const int c = accept();
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  LoopbackListener listener_;
};

// A loopback URL with nothing listening on its port (connections are refused).
inline std::string refused_url() {
  int port = 0;
  { port = LoopbackListener(1).port; }
  return "http://127.0.0.1:" + std::to_string(port);
}

// A connection to 127.0.0.1:`port`; -1 when it fails. Allocates nothing, so that a forked
// child may call it.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Sends `request` to 127.0.0.1:`port` and reads into `reply` until the peer closes, resets
// or stays silent for 10 s; the bytes read. Allocates nothing, so that a forked child may
// call it.
inline std::size_t raw_exchange(int port, std::string_view request, char* reply,
                                std::size_t capacity) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t got = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    for (ssize_t n; got < capacity && (n = ::recv(fd, reply + got, capacity - got, 0)) > 0;) {
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got;
}

}  // namespace qvn::testing
