// The extension endpoint's listener over real loopback connections: only this user's own
// processes may post events into this user's store.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/pipeline/extension_endpoint.hpp"
#include "qvnimbrel/pipeline/local_servers.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "qvnimbrel/testing/loopback.hpp"
#include "qvnimbrel/testing/other_user.hpp"

namespace qvn::pipeline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string exchange(int port, const std::string& request) {
  char reply[1024];
  return std::string(reply, testing::raw_exchange(port, request, reply, sizeof reply));
}

std::string event_post(const std::string& kind) {
  const std::string body = R"({"kind":")" + kind + R"(","url":"https://example.com/a"})";
  return "POST /v1/extension_event HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Origin: chrome-extension://abc\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// serve_extension_events on a free loopback port, on an event loop of its own thread.
class RunningListener {
 public:
  explicit RunningListener(const events::EventStore& store) {
    port_ = testing::LoopbackListener().port;  // free once the probe listener is closed
    ServerPorts ports;
    ports.uid = ::getuid();
    ports.extension_port = static_cast<std::uint16_t>(port_);
    asio::co_spawn(io_, serve_extension_events(ports, store), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    for (int i = 0; i < 500; ++i) {
      UniqueFd probe(testing::connect_loopback(port_));
      if (probe.valid()) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~RunningListener() {
    io_.stop();
    thread_.join();
  }
  RunningListener(const RunningListener&) = delete;
  RunningListener& operator=(const RunningListener&) = delete;
  int port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  std::thread thread_;
  int port_ = 0;
};

// Any local process can send an extension Origin; a post from another user's socket is
// refused with the Forbidden reply and stores nothing, and the listener goes on serving
// this user's posts. Needs root to connect as another user.
TEST(ExtensionListener, AnotherUsersPostIsRefusedAndNotStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  testing::TempDir dir;
  events::EventStore store;
  store.path = dir / "events.db";
  RunningListener listener(store);
  const std::string theirs = event_post("theirs");
  const std::string forbidden = extension_reply("403 Forbidden");
  // Exit status 0: posted and got exactly the Forbidden reply.
  EXPECT_EQ(
      testing::exit_code_as_other_user([&] {
        char reply[1024];
        const std::size_t got = testing::raw_exchange(listener.port(), theirs, reply, sizeof reply);
        return got == forbidden.size() && std::memcmp(reply, forbidden.data(), got) == 0 ? 0 : 1;
      }),
      0);

  EXPECT_EQ(exchange(listener.port(), event_post("mine")), extension_reply("204 No Content"));
  const auto rows = events::recent_events(store, std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].threat, "mine");
  EXPECT_EQ(rows[0].surface, "extension");
}

}  // namespace
}  // namespace qvn::pipeline
