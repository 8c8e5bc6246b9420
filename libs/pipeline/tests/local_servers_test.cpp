// The PAC server and the extension endpoint over real loopback connections: every socket they
// hold while serving is close-on-exec, and the PAC server sends another user direct.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/pipeline/local_servers.hpp"
#include "qvnimbrel/testing/descriptors.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "qvnimbrel/testing/loopback.hpp"
#include "qvnimbrel/testing/other_user.hpp"

namespace qvn::pipeline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::descriptors_since;
using testing::NewDescriptors;
using testing::open_descriptors;

UniqueFd connect_loopback(int port) {
  return UniqueFd(testing::connect_loopback(port));
}

// Sends `request` on `fd` and reads until the server closes.
std::string finish(const UniqueFd& fd, const std::string& request) {
  if (!fd.valid()) return {};
  timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string reply;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

std::string exchange(int port, const std::string& request) {
  return finish(connect_loopback(port), request);
}

// Both servers on free loopback ports, on an event loop of their own thread.
class RunningServers {
 public:
  explicit RunningServers(const events::EventStore& store) {
    ServerPorts ports;
    ports.uid = ::getuid();
    ports.pac_port = static_cast<std::uint16_t>(testing::LoopbackListener().port);
    ports.extension_port = static_cast<std::uint16_t>(testing::LoopbackListener().port);
    pac_port_ = ports.pac_port;
    extension_port_ = ports.extension_port;
    asio::co_spawn(io_, serve_pac(ports, {"chat.example"}), asio::detached);
    asio::co_spawn(io_, serve_extension_events(ports, store), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningServers() {
    io_.stop();
    thread_.join();
  }
  RunningServers(const RunningServers&) = delete;
  RunningServers& operator=(const RunningServers&) = delete;
  int pac_port() const { return pac_port_; }
  int extension_port() const { return extension_port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  std::thread thread_;
  int pac_port_ = 0;
  int extension_port_ = 0;
};

TEST(LocalServers, EverySocketWhileServingIsCloseOnExec) {
  const std::set<int> before = open_descriptors();
  testing::TempDir dir;
  events::EventStore store;
  store.path = dir / "events.db";
  RunningServers servers(store);

  // Each serves a whole connection, then holds a second one open waiting for its request.
  const std::string pac_get = "GET " + pac_path(::getuid()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string extension_get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string reply;
  for (int i = 0; i < 500 && reply.empty(); ++i, std::this_thread::sleep_for(10ms)) {
    reply = exchange(servers.pac_port(), pac_get);
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  reply.clear();
  for (int i = 0; i < 500 && reply.empty(); ++i, std::this_thread::sleep_for(10ms)) {
    reply = exchange(servers.extension_port(), extension_get);
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;
  const UniqueFd pac_waiting = connect_loopback(servers.pac_port());
  const UniqueFd extension_waiting = connect_loopback(servers.extension_port());
  ASSERT_TRUE(pac_waiting.valid() && extension_waiting.valid());

  // Two listeners, the two waiting connections and the two the servers accepted for them.
  NewDescriptors found = descriptors_since(before);
  for (int i = 0; i < 500 && found.sockets < 6; ++i) {
    std::this_thread::sleep_for(10ms);
    found = descriptors_since(before);
  }
  EXPECT_GE(found.sockets, 6);
  EXPECT_TRUE(found.inheritable.empty())
      << found.inheritable.size() << " new descriptors without close-on-exec";

  // Both connections served to their end, so that no work of theirs is in flight when the
  // servers' event loop goes away.
  EXPECT_EQ(finish(pac_waiting, pac_get).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(finish(extension_waiting, extension_get).rfind("HTTP/1.1 ", 0), 0u);
}

// This user's script names this user's proxy and carries the owner line by which this
// user's probes know their own PAC server, so another user's request for it (a browser or a
// probe of a user whose uid shares these ports) gets the direct-only script, unread, while
// this user's own request gets the script. Needs root to connect as another user.
TEST(LocalServers, AnotherUsersPacRequestIsSentDirectUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  testing::TempDir dir;
  events::EventStore store;
  store.path = dir / "events.db";
  RunningServers servers(store);
  const std::string pac_get = "GET " + pac_path(::getuid()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string own;
  for (int i = 0; i < 500 && own.empty(); ++i, std::this_thread::sleep_for(10ms)) {
    own = exchange(servers.pac_port(), pac_get);
  }
  EXPECT_EQ(own.rfind("HTTP/1.1 200 ", 0), 0u) << own;
  EXPECT_NE(own.find("// quorvel-user: " + std::to_string(::getuid())), std::string::npos) << own;

  const std::string direct = pac_script_reply(direct_only_pac_script());
  // Exit status 0: the whole reply was the direct-only script.
  EXPECT_EQ(qvn::testing::exit_code_as_other_user([&] {
              char reply[1024];
              const std::size_t got =
                  qvn::testing::raw_exchange(servers.pac_port(), pac_get, reply, sizeof reply);
              return got == direct.size() && std::memcmp(reply, direct.data(), got) == 0 ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace qvn::pipeline
