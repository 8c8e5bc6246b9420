#include "socket_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn {
namespace {

bool is_v4_mapped(const TcpEndpoint& end) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(end.address.data(), kPrefix, sizeof kPrefix) == 0;
}

// Writes `end` into a socket id's address and port fields, for the family asked for.
void put(const TcpEndpoint& end, bool v4, __be32 (&address)[4], __be16& port) {
  if (v4) {
    std::memcpy(&address[0], end.address.data() + 12, 4);
  } else {
    std::memcpy(address, end.address.data(), 16);
  }
  port = htons(end.port);
}

// One request for the socket with `id` (as the kernel sees it: src is the socket's local end)
// and its answer. A socket found whose ends are not those asked for (the kernel falls back to
// a listener on the local port when no connection matches) does not count as found, unless
// `listener` asks for exactly that.
DiagAnswer ask(const TcpEndpoint& local, const TcpEndpoint* remote, bool listener) {
  const bool v4 = is_v4_mapped(local) && (remote == nullptr || is_v4_mapped(*remote));
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return {};
  // The kernel answers at once; the bound only keeps a lost answer from hanging the caller.
  timeval bound{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  put(local, v4, message.request.id.idiag_src, message.request.id.idiag_sport);
  if (remote != nullptr) {
    put(*remote, v4, message.request.id.idiag_dst, message.request.id.idiag_dport);
  }
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return {};
  }

  alignas(nlmsghdr) char reply[8192];
  ssize_t got;
  do {
    got = ::recv(fd.get(), reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return {};
  const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(answer, static_cast<unsigned>(got))) return {};
  if (answer->nlmsg_type == NLMSG_ERROR) {
    if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    // No such socket is an answer; any other error means the kernel could not be asked.
    if (error->error == -ENOENT) return DiagAnswer{true, std::nullopt};
    return {};
  }
  if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
  const bool is_listener = found->idiag_state == TCP_LISTEN;
  if (is_listener != listener) return DiagAnswer{true, std::nullopt};
  if (!listener && (found->id.idiag_sport != message.request.id.idiag_sport ||
                    found->id.idiag_dport != message.request.id.idiag_dport)) {
    return DiagAnswer{true, std::nullopt};
  }
  if (listener && found->id.idiag_sport != message.request.id.idiag_sport) {
    return DiagAnswer{true, std::nullopt};
  }
  return DiagAnswer{true, static_cast<uid_t>(found->idiag_uid)};
}

}  // namespace

DiagAnswer diag_connection_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  return ask(local, &remote, false);
}

DiagAnswer diag_listener_owner(const TcpEndpoint& local) {
  return ask(local, nullptr, true);
}

}  // namespace qvn
