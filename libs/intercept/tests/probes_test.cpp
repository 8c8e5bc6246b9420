// Port probes against loopback listeners on the ports of a made-up user id.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/coverage.hpp"
#include "qvnimbrel/testing/other_user.hpp"

namespace qvn::intercept {
namespace {

// A listener on 127.0.0.1:port, this process's or (other_user) uid 65534's; -1 when taken.
int listen_on(std::uint16_t port, bool other_user = false) {
  int fd = other_user ? testing::socket_of_other_user(AF_INET, SOCK_STREAM | SOCK_CLOEXEC)
                      : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// Holds the proxy and PAC ports of a user id whose ports were free, with listeners of this
// process or (other_user) of another user.
struct UserPorts {
  std::uint32_t uid = 0;
  int proxy_fd = -1;
  int pac_fd = -1;
  explicit UserPorts(bool other_user = false) {
    for (std::uint32_t n = 3990; n > 3800 && pac_fd < 0; --n) {
      uid = 40000 + n;  // n = uid mod 4000
      proxy_fd = listen_on(qvn::config::agent_ports(uid).proxy, other_user);
      pac_fd = proxy_fd < 0 ? -1 : listen_on(qvn::config::agent_ports(uid).pac, other_user);
      if (pac_fd < 0 && proxy_fd >= 0) ::close(std::exchange(proxy_fd, -1));
    }
  }
  ~UserPorts() {
    if (proxy_fd >= 0) ::close(proxy_fd);
    if (pac_fd >= 0) ::close(pac_fd);
  }
};

// Answers one connection on `fd` with `body` after reading the request; returns the request.
// With other_user the connection is accepted as uid 65534, as that user's server would.
std::thread serve_once(int fd, std::string body, std::string* request, bool other_user = false) {
  return std::thread([fd, body = std::move(body), request, other_user] {
    std::optional<testing::AsOtherUser> as_other;
    if (other_user) as_other.emplace();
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

// Another user who binds this user's ports first is not this user's agent, even when its PAC
// server answers with this user's owner line: neither port counts, and the PAC request is
// never sent to it.
TEST(ProbeAgentPorts, AnotherUsersListenersAreNotThisUsersAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  UserPorts ports(true);
  ASSERT_GE(ports.pac_fd, 0) << "no free pair of loopback ports";
  Platform platform;
  platform.uid = ports.uid;
  std::string request = "unset";
  std::thread server = serve_once(
      ports.pac_fd, "// quorvel-user: " + std::to_string(ports.uid) + "\n", &request, true);
  AgentPortsProbe result = probe_agent_ports(platform);
  server.join();
  EXPECT_FALSE(result.proxy_listening);
  EXPECT_FALSE(result.pac_serving);
  EXPECT_EQ(request, "unset");

  const PortProbe proxy =
      probe_port(qvn::config::agent_ports(ports.uid).proxy, std::chrono::milliseconds(400));
  EXPECT_TRUE(proxy.listening);
  EXPECT_EQ(proxy.owner, std::optional<uid_t>(testing::kOtherUid));
  EXPECT_TRUE(proxy.foreign());
  EXPECT_EQ(foreign_holder_text(proxy, "127.0.0.1:1"),
            "another user (uid 65534) holds 127.0.0.1:1");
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
