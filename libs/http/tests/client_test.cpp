#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "qvnimbrel/http/client.hpp"
#include "qvnimbrel/testing/descriptors.hpp"
#include "qvnimbrel/testing/http_server.hpp"

namespace qvn::http {
namespace {

using namespace std::chrono_literals;
using qvn::testing::inheritable_descriptors;
using testing::LoopbackServer;
using testing::reply_text;
using testing::Script;

// A keep-alive HTTP/1.1 server that answers its first request at once and then holds its
// replies until `burst` requests are waiting (so a burst takes one connection per request),
// answering them one by one, 20 ms apart, so that the client sees its exchanges end one at a
// time. Counts the connections it accepted.
class BurstServer {
 public:
  explicit BurstServer(int burst) : burst_(burst) {
    std::tie(listener_, port_) = testing::listen_on_loopback(64);
    acceptor_ = std::thread([this] { accept_all(); });
  }

  ~BurstServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : servers_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  // Waits until `count` requests have arrived since the server started.
  void wait_for_requests(int count) {
    std::unique_lock lock(mutex_);
    arrival_.wait(lock, [&] { return total_ >= count; });
  }

 private:
  void accept_all() {
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex_);
      if (stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) continue;
      connections_.push_back(c);
      servers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string pending;
    char chunk[4096];
    for (;;) {
      while (pending.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        pending.append(chunk, static_cast<std::size_t>(n));
      }
      pending.erase(0, pending.find("\r\n\r\n") + 4);
      std::unique_lock lock(mutex_);
      ++total_;
      arrival_.notify_all();
      if (total_ > 1) {  // the first request is answered at once
        const int ticket = arrived_++;
        const int round = round_;
        if (arrived_ == burst_) {
          arrived_ = 0;
          ++round_;
          full_at_ = std::chrono::steady_clock::now();
          released_.notify_all();
        }
        released_.wait(lock, [&] { return stopping_ || round_ != round; });
        if (stopping_) return;
        const auto answer_at = full_at_ + ticket * 20ms;
        lock.unlock();
        std::this_thread::sleep_until(answer_at);
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  const int burst_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable arrival_;
  bool stopping_ = false;
  int arrived_ = 0;
  int round_ = 0;
  int total_ = 0;
  std::chrono::steady_clock::time_point full_at_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
};

Outcome wait_for(Client& client, Request request) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  client.start(std::move(request), [promise](Outcome o) { promise->set_value(std::move(o)); });
  return future.get();
}

TEST(ClientTest, CompletesEachExchangeOnItsThread) {
  const auto before = inheritable_descriptors();
  Client client;
  LoopbackServer server([](const std::string&) { return Script{0ms, reply_text(200, "ok")}; });
  for (int i = 0; i < 3; ++i) {
    Request request;
    request.url = server.url();
    Outcome outcome = wait_for(client, request);
    ASSERT_TRUE(outcome.ok()) << outcome.failure().sentence;
    EXPECT_EQ(outcome.reply().body, "ok");
  }
  // Neither the client's own descriptors nor its sockets are inherited by children.
  EXPECT_EQ(inheritable_descriptors(), before);

  Request bad;
  bad.url = server.url();
  bad.headers = {{"X-API-Key", "a\rb"}};
  Outcome refused = wait_for(client, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, FailureKind::invalid_request);
}

// A burst of exchanges opens a connection each (one exchange first, so the client knows the
// server speaks HTTP/1.1 and does not wait to share a connection; each exchange starts once the
// last one's request is on its way); the next bursts find them all kept, however the first
// one's exchanges ended, instead of opening some again.
TEST(ClientTest, KeepsTheConnectionsOfABurstForTheNext) {
  constexpr int kBurst = 8;
  BurstServer server(kBurst);
  Client client;
  Request first;
  first.url = server.url();
  ASSERT_TRUE(wait_for(client, first).ok());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<Outcome>> outcomes;
    for (int i = 0; i < kBurst; ++i) {
      auto promise = std::make_shared<std::promise<Outcome>>();
      outcomes.push_back(promise->get_future());
      Request request;
      request.url = server.url();
      client.start(request, [promise](Outcome o) { promise->set_value(std::move(o)); });
      server.wait_for_requests(1 + round * kBurst + i + 1);
    }
    for (auto& outcome : outcomes) {
      Outcome done = outcome.get();
      ASSERT_TRUE(done.ok()) << done.failure().sentence;
      EXPECT_EQ(done.reply().body, "ok");
    }
  }
  EXPECT_EQ(server.connections(), static_cast<std::size_t>(kBurst));
}

TEST(ClientTest, CancelAndShutdownCompleteAsCancelled) {
  LoopbackServer silent([](const std::string&) { return Script{10s, ""}; });
  std::promise<Outcome> cancelled;
  std::promise<Outcome> at_shutdown;
  {
    Client client;
    Request request;
    request.url = silent.url();
    auto transfer = client.start(request, [&](Outcome o) { cancelled.set_value(std::move(o)); });
    client.cancel(transfer);
    Outcome outcome = cancelled.get_future().get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure().kind, FailureKind::cancelled);
    client.cancel(transfer);  // after completion: nothing happens
    client.cancel(nullptr);
    client.start(request, [&](Outcome o) { at_shutdown.set_value(std::move(o)); });
  }
  Outcome outcome = at_shutdown.get_future().get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure().kind, FailureKind::cancelled);
}

}  // namespace
}  // namespace qvn::http
