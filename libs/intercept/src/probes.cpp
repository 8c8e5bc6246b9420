// Blocking loopback probes of this user's proxy and PAC ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "qvnimbrel/base/socket_owner.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/coverage.hpp"

namespace qvn::intercept {
namespace {

using std::chrono::milliseconds;

// The proxy port gets a short connect wait; the PAC port allows more time for the connect and for
// the reply.
constexpr milliseconds kProxyConnectTimeout{150};
constexpr milliseconds kPacConnectTimeout{1000};
constexpr int kPacReadTimeoutSeconds = 1;
// Only the first this many bytes of the PAC reply are searched for the owner line.
constexpr std::size_t kPacReadLimit = 1024;

// A move-only owner of one descriptor, where -1 means none. Moving leaves the source at -1, and
// destruction or reassignment closes a held descriptor exactly once.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Clamps to 0 once the deadline has passed, because a negative poll timeout would wait without
// limit.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A blocking TCP connection to 127.0.0.1:port (or [::1]:port) made within `timeout`, or an
// invalid socket.
Socket connect_loopback(std::uint16_t port, milliseconds timeout,
                        LoopbackFamily family = LoopbackFamily::ipv4) {
  const bool v6 = family == LoopbackFamily::ipv6;
  // The socket is nonblocking so that connect returns at once and the wait can be bounded by poll.
  Socket sock(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return {};
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(port);
    addr->sin6_addr = in6addr_loopback;
    length = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *addr;
  }
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return {};
    // The deadline is fixed once, so retries after EINTR only get the time still left and the
    // whole wait stays within `timeout`.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pollfd p{sock.fd(), POLLOUT, 0};
      int n = ::poll(&p, 1, remaining_ms(deadline));
      if (n < 0 && errno == EINTR) continue;
      // A poll result of 0 means the time ran out, and a negative one is another poll failure;
      // both give an invalid socket.
      if (n <= 0) return {};
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability alone does not mean the connect succeeded; SO_ERROR carries the outcome, such as
    // a refused connection.
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  int flags = ::fcntl(sock.fd(), F_GETFL);
  // The socket is made blocking again so callers can send and receive plainly; pac_serving bounds
  // its reads with SO_RCVTIMEO.
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return sock;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a SIGPIPE. Partial
    // sends are continued until every byte is sent.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The owner line "// quorvel-user: {uid}" with exactly this id: uid 1 must not take the
// script of uid 12001 (same port) as its own.
bool carries_owner_line(std::string_view text, std::uint32_t uid) {
  const std::string owner = "// quorvel-user: " + std::to_string(uid);
  for (std::size_t at = text.find(owner); at != std::string_view::npos;
       at = text.find(owner, at + 1)) {
    std::size_t end = at + owner.size();
    // For uid 1, the text "// quorvel-user: 12001" contains the owner string, but the next
    // character '2' is a digit, so the search moves on from `at + 1`.
    if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
  }
  return false;
}

// Connects to this uid's PAC port and refuses a server not run by this user. It then requests the
// per-uid script and reports whether the reply carries the exact owner line.
bool pac_serving(std::uint32_t uid) {
  Socket sock = connect_loopback(qvn::config::agent_ports(uid).pac, kPacConnectTimeout);
  if (!sock.valid()) return false;
  // Another user who holds this port can serve a script with this user's owner line; only a
  // server of this user's own is asked.
  if (!probe_of_connection(sock.fd()).own_user()) return false;
  timeval tv{kPacReadTimeoutSeconds, 0};
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  const std::string request = "GET /u/" + std::to_string(uid) +
                              "/proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!send_all(sock.fd(), request)) return false;
  std::string received(kPacReadLimit, '\0');
  std::size_t used = 0;
  // Reading stops at the byte limit, at end of stream, on an error, or when the one-second receive
  // timeout fires. Whatever arrived by then is still searched.
  while (used < received.size()) {
    ssize_t n = ::recv(sock.fd(), received.data() + used, received.size() - used, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  received.resize(used);
  return carries_owner_line(qvn::text::utf8_lossy(received), uid);
}

}  // namespace

// Reports only that something accepts on the port, whoever runs it.
bool port_accepts(std::uint16_t port, milliseconds timeout) {
  return connect_loopback(port, timeout).valid();
}

// An unreachable port gives a default-constructed PortProbe; otherwise the connected peer is
// probed.
PortProbe probe_port(std::uint16_t port, milliseconds timeout, LoopbackFamily family) {
  Socket sock = connect_loopback(port, timeout, family);
  if (!sock.valid()) return {};
  return probe_of_connection(sock.fd());
}

// The proxy counts only when this user's process listens there. PAC counts only when that port
// serves a script carrying this uid's owner line.
AgentPortsProbe probe_agent_ports(const Platform& platform) {
  AgentPortsProbe ports;
  ports.proxy_listening =
      probe_port(qvn::config::agent_ports(platform.uid).proxy, kProxyConnectTimeout).own_user();
  ports.pac_serving = pac_serving(platform.uid);
  return ports;
}

}  // namespace qvn::intercept
