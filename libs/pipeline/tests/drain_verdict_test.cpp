// The proxy engine with the request handler, against a scripted Engine and a vendor host on
// loopback: a verdict that comes after the drain answered its prompt 503 changes nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/pipeline/request_handler.hpp"
#include "qvnimbrel/proxy/server.hpp"
#include "qvnimbrel/testing/drained_proxy.hpp"
#include "qvnimbrel/testing/http_server.hpp"

namespace {

using namespace qvn;
using http::testing::kept_reply_text;
using http::testing::LoopbackServer;
using http::testing::reply_text;
using http::testing::Script;
using namespace std::chrono_literals;
using qvn::testing::DrainedProxy;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// One reply whose body is framed by its Content-Length, or what came before the connection ended.
std::string read_reply(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    const std::size_t length_at = got.find("Content-Length: ");
    if (head_end != std::string::npos && length_at < head_end &&
        got.size() >= head_end + 4 + std::stoul(got.substr(length_at + 16))) {
      return got;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

}  // namespace

// The drain reaches its bound while a prompt waits for its verdict: the prompt is answered 503
// (nothing was sent, retry). The Engine's allow comes only once the client has that answer; it
// must neither write an event nor send the prompt on (over the connection to the vendor that
// the prompt before it opened), or a client that retries as told would leave two events for one
// prompt and the vendor would get it twice.
TEST(ProxyHandlerDrain, AVerdictAfterTheDrainsAnswerIsDropped) {
  std::promise<void> client_answered;
  std::shared_future<void> answered = client_answered.get_future().share();
  std::atomic<int> scans{0};
  LoopbackServer engine([answered, &scans](const std::string&) {
    if (scans.fetch_add(1) > 0) answered.wait();  // the first prompt's verdict comes at once
    return Script{0ms, reply_text(200, R"({"decision":"allow","event_id":"e"})")};
  });
  LoopbackServer vendor(
      [](const std::string&) {
        return Script{0ms, kept_reply_text(200, "ok")};
      },
      nullptr, LoopbackServer::Connections::kept_alive);

  auto dir = std::filesystem::temp_directory_path() / ("qvn-drain-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto handler = std::make_shared<pipeline::ProxyHandler>();
  handler->events = events::EventStore{dir / "events.db", 2000};
  handler->state = std::make_shared<pipeline::HandlerState>(
      pipeline::DisclosureClient{guard::EngineClient(engine.url("/api/v1"), "k"), false});
  handler->monitored_hosts =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  handler->unmonitored_override = std::vector<std::string>{};

  {
    proxy::ProxyConfig config;
    config.on_request = [handler](proxy::ProxyRequest& request) {
      return handler->handle_proxied_request(request);
    };
    DrainedProxy proxy(std::move(config));
    const std::string target = vendor.url("/v1/chat/completions");
    auto request = [&target](std::string_view words) {
      const std::string prompt =
          R"({"model":"m","messages":[{"role":"user","content":")" + std::string(words) + R"("}]})";
      return "POST " + target + " HTTP/1.1\r\nHost: " + target.substr(7, target.find('/', 7) - 7) +
             "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(prompt.size()) + "\r\n\r\n" + prompt;
    };
    int client = connect_to(proxy.port());
    const std::string first = request("please summarise my notes");
    ASSERT_EQ(::send(client, first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
    EXPECT_EQ(read_reply(client), "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok");
    const std::string second = request("please translate my notes");
    ASSERT_EQ(::send(client, second.data(), second.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(second.size()));
    ASSERT_TRUE(wait_until([&] { return engine.requests().size() == 2; }));

    auto drained = proxy.drain(100ms);
    const std::string reply = read_reply(client);
    ::close(client);
    EXPECT_FALSE(drained.get());
    EXPECT_EQ(reply,
              "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"
              "Content-Type: application/json\r\nContent-Length: 69\r\nConnection: close\r\n\r\n"
              R"({"error":"Quorvel is restarting; nothing was sent — retry shortly"})");

    // The verdict lands after the 503; the exchange ends once the handler is done with it.
    client_answered.set_value();
    ASSERT_TRUE(wait_until([&] { return proxy.connections() == 0; }));
  }
  EXPECT_EQ(events::recent_events(handler->events, std::nullopt, 10).size(), 1u)
      << "the refused prompt left an event";
  EXPECT_EQ(vendor.requests().size(), 1u) << "the refused prompt went on to the vendor";
  std::filesystem::remove_all(dir);
}
