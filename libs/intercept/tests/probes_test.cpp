// Port probes against loopback listeners on the ports of a made-up user id.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/coverage.hpp"

namespace qvn::intercept {
namespace {

int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds the proxy and PAC ports of a user id whose ports were free.
struct UserPorts {
  std::uint32_t uid = 0;
  int proxy_fd = -1;
  int pac_fd = -1;
  UserPorts() {
    for (std::uint32_t n = 3990; n > 3800 && pac_fd < 0; --n) {
      uid = 40000 + n;  // n = uid mod 4000
      proxy_fd = listen_on(qvn::config::agent_ports(uid).proxy);
      pac_fd = proxy_fd < 0 ? -1 : listen_on(qvn::config::agent_ports(uid).pac);
      if (pac_fd < 0 && proxy_fd >= 0) ::close(std::exchange(proxy_fd, -1));
    }
  }
  ~UserPorts() {
    if (proxy_fd >= 0) ::close(proxy_fd);
    if (pac_fd >= 0) ::close(pac_fd);
  }
};

// Answers one connection on `fd` with `body` after reading the request; returns the request.
std::thread serve_once(int fd, std::string body, std::string* request) {
  return std::thread([fd, body = std::move(body), request] {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[2048];
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n > 0) request->assign(buf, static_cast<std::size_t>(n));
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
        "Connection: close\r\n\r\n" +
        body;
    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
  });
}

TEST(ProbeAgentPorts, FindsTheOwnerLineOfThisUserOnly) {
  UserPorts ports;
  ASSERT_GE(ports.pac_fd, 0) << "no free pair of loopback ports";
  Platform platform;
  platform.uid = ports.uid;
  const std::string id = std::to_string(ports.uid);
  struct Case {
    std::string body;
    bool serving;
  };
  const Case cases[] = {
      {"// quorvel-user: " + id + "\nfunction FindProxyForURL(u, h) { return \"DIRECT\"; }\n",
       true},
      {"function FindProxyForURL(u, h) { return \"DIRECT\"; } // quorvel-user: " + id, true},
      {"// quorvel-user: 1000\n", false},         // another user's script
      {"// quorvel-user: " + id + "7\n", false},  // a longer id is another user
      {"", false},
  };
  for (const Case& c : cases) {
    std::string request;
    std::thread server = serve_once(ports.pac_fd, c.body, &request);
    AgentPortsProbe result = probe_agent_ports(platform);
    server.join();
    EXPECT_EQ(result.pac_serving, c.serving) << c.body;
    EXPECT_TRUE(result.proxy_listening);
    EXPECT_EQ(request, "GET /u/" + id +
                           "/proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
}

TEST(ProbeAgentPorts, NothingListening) {
  std::uint32_t uid = 0;
  {
    UserPorts free_ports;  // find a free pair, then let it go
    ASSERT_GE(free_ports.pac_fd, 0);
    uid = free_ports.uid;
  }
  Platform platform;
  platform.uid = uid;
  AgentPortsProbe result = probe_agent_ports(platform);
  EXPECT_FALSE(result.proxy_listening);
  EXPECT_FALSE(result.pac_serving);
}

}  // namespace
}  // namespace qvn::intercept
