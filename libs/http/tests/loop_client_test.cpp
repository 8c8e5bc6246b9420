#include "qvnimbrel/http/loop_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qvnimbrel/base/sole_runner.hpp"
#include "qvnimbrel/http/client.hpp"
#include "qvnimbrel/testing/descriptors.hpp"
#include "qvnimbrel/testing/http_server.hpp"
#include "test_ca.hpp"

namespace qvn::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qvn::testing::inheritable_descriptors;
using testing::kept_reply_text;
using testing::LoopbackServer;
using testing::reply_text;
using testing::Script;

// What a test compares between the two clients.
std::string summary(const Outcome& outcome) {
  if (!outcome.ok()) {
    return "failure " + std::to_string(static_cast<int>(outcome.failure().kind));
  }
  const Reply& r = outcome.reply();
  return "reply " + std::to_string(r.status) + " end " +
         std::to_string(static_cast<int>(r.body_end)) + " body " + r.body;
}

// Runs `io` on this thread, marked as the one thread that runs it.
void run_alone(asio::io_context& io, std::chrono::milliseconds limit) {
  SoleRunner sole(&io);
  io.run_for(limit);
}

struct LoopResult {
  Outcome outcome = Failure{FailureKind::transport, "never completed"};
  bool completed = false;
  bool on_loop_thread = false;
  bool inline_completion = false;
};

// Runs one exchange on a one-thread loop (this thread) until the loop runs out of work.
LoopResult run_on_loop(Request request) {
  asio::io_context io;
  LoopResult result;
  bool started = false;
  asio::post(io, [&] {
    LoopClient* client = LoopClient::for_running_loop(io);
    ASSERT_NE(client, nullptr);
    client->start(std::move(request), [&](Outcome o) {
      result.outcome = std::move(o);
      result.completed = true;
      result.on_loop_thread = io.get_executor().running_in_this_thread();
      result.inline_completion = !started;
    });
    started = true;
  });
  run_alone(io, 60s);
  // The loop ran out of work: nothing of the client keeps an idle loop running.
  EXPECT_TRUE(io.stopped());
  return result;
}

Outcome run_on_thread(Request request) {
  Client client;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  client.start(std::move(request), [promise](Outcome o) { promise->set_value(std::move(o)); });
  return future.get();
}

TEST(LoopClientTest, GivesTheThreadClientsOutcomes) {
  LoopbackServer server([](const std::string& request) {
    if (request.find("/slow") != std::string::npos) return Script{5s, reply_text(200, "late")};
    if (request.find("/big") != std::string::npos) {
      return Script{0ms, reply_text(200, std::string(100000, 'b'))};
    }
    if (request.find("/cut") != std::string::npos) {
      return Script{0ms, "HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\nabc"};
    }
    return Script{0ms, reply_text(201, "posted " + request.substr(request.find("\r\n\r\n") + 4))};
  });
  struct Case {
    std::string name;
    Request request;
  };
  auto with = [&](std::string path, auto change) {
    Request r;
    r.url = server.url(path);
    change(r);
    return r;
  };
  std::vector<Case> cases = {
      {"post", with("/post",
                    [](Request& r) {
                      r.method = Method::post;
                      r.body = "payload";
                      r.headers = {{"X-API-Key", "k"}};
                    })},
      {"reply over its cap", with("/big", [](Request& r) { r.reply_cap = 1000; })},
      {"reply cut short", with("/cut", [](Request&) {})},
      {"deadline", with("/slow", [](Request& r) { r.timeout = 200ms; })},
      {"invalid header", with("/",
                              [](Request& r) {
                                r.headers = {{"X-API-Key", "a\nb"}};
                              })},
      {"refused", with("/", [&](Request& r) { r.url = "http://127.0.0.1:1/"; })},
  };
  for (const auto& c : cases) {
    const std::string expected = summary(run_on_thread(c.request));
    LoopResult got = run_on_loop(c.request);
    ASSERT_TRUE(got.completed) << c.name;
    EXPECT_EQ(summary(got.outcome), expected) << c.name;
    EXPECT_TRUE(got.on_loop_thread) << c.name;
  }
  // Both clients sent the same bytes for the same request.
  auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], requests[1]);
  EXPECT_NE(requests[0].find("payload"), std::string::npos);
}

TEST(LoopClientTest, ExchangesOneAfterAnotherShareOneKeptConnection) {
  LoopbackServer server(
      [](const std::string& request) {
        return Script{0ms, kept_reply_text(200, request.substr(request.find("\r\n\r\n") + 4))};
      },
      nullptr, LoopbackServer::Connections::kept_alive);
  asio::io_context io;
  std::vector<std::string> bodies;
  // Each exchange starts from the completion of the one before, as prompts on one connection
  // do; the last waits past the client's rest so that the waits it gave up are taken up again.
  std::function<void(int)> next = [&](int i) {
    if (i == 4) return;
    Request r;
    r.method = Method::post;
    r.url = server.url();
    r.body = "prompt " + std::to_string(i);
    r.timeout = 5s;
    LoopClient::for_running_loop(io)->start(r, [&, i](Outcome o) {
      bodies.push_back(o.ok() ? o.reply().body : o.failure().sentence);
      if (i == 2) {
        auto pause = std::make_shared<asio::steady_timer>(io, 300ms);
        pause->async_wait([&, pause, i](const boost::system::error_code&) { next(i + 1); });
      } else {
        next(i + 1);
      }
    });
  };
  asio::post(io, [&] { next(0); });
  run_alone(io, 30s);
  EXPECT_EQ(bodies, (std::vector<std::string>{"prompt 0", "prompt 1", "prompt 2", "prompt 3"}));
  EXPECT_EQ(server.connections(), 1);
}

TEST(LoopClientTest, OnlyForALoopMarkedAsRunAloneAndFromItsThread) {
  asio::io_context unmarked;
  asio::io_context own;
  EXPECT_EQ(LoopClient::for_running_loop(own), nullptr);  // not running here
  std::optional<bool> unmarked_has, own_has, other_has;
  asio::post(unmarked, [&] { unmarked_has = LoopClient::for_running_loop(unmarked); });
  asio::post(own, [&] {
    own_has = LoopClient::for_running_loop(own);
    other_has = LoopClient::for_running_loop(unmarked);  // another loop than the marked one
  });
  unmarked.run();
  run_alone(own, 10s);
  EXPECT_EQ(unmarked_has, std::optional<bool>(false));
  EXPECT_EQ(own_has, std::optional<bool>(true));
  EXPECT_EQ(other_has, std::optional<bool>(false));
}

TEST(LoopClientTest, CancelledFromTheLoopOrAnotherThreadCompletesAsCancelled) {
  LoopbackServer server([](const std::string&) { return Script{30s, reply_text(200, "late")}; });
  for (bool from_loop : {true, false}) {
    asio::io_context io;
    std::optional<Outcome> got;
    std::shared_ptr<LoopClient::Transfer> transfer;
    std::promise<void> started;
    asio::post(io, [&] {
      Request r;
      r.url = server.url();
      transfer = LoopClient::for_running_loop(io)->start(r, [&](Outcome o) { got = std::move(o); });
      started.set_value();
      if (from_loop) LoopClient::cancel(transfer);
    });
    std::thread canceller([&] {
      started.get_future().wait();
      if (!from_loop) LoopClient::cancel(transfer);
    });
    run_alone(io, 60s);
    canceller.join();
    ASSERT_TRUE(got.has_value()) << from_loop;
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->failure().kind, FailureKind::cancelled);
    LoopClient::cancel(transfer);  // harmless after completion
  }
}

TEST(LoopClientTest, DestroyingTheLoopCompletesItsExchangesAsCancelled) {
  LoopbackServer server([](const std::string&) { return Script{30s, reply_text(200, "late")}; });
  std::optional<Outcome> got;
  std::shared_ptr<LoopClient::Transfer> transfer;
  {
    asio::io_context io;
    asio::post(io, [&] {
      Request r;
      r.url = server.url();
      transfer = LoopClient::for_running_loop(io)->start(r, [&](Outcome o) { got = std::move(o); });
    });
    run_alone(io, 100ms);
    EXPECT_FALSE(got.has_value());
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->failure().kind, FailureKind::cancelled);
  LoopClient::cancel(transfer);  // the loop is gone: nothing is touched
}

TEST(LoopClientTest, SeveralLoopsAtOnceKeepTheirDescriptorsFromChildren) {
  const auto before = inheritable_descriptors();
  LoopbackServer server([](const std::string& request) {
    return Script{0ms, reply_text(200, request.substr(request.find("\r\n\r\n") + 4))};
  });
  constexpr int kLoops = 4;
  constexpr int kEach = 5;
  std::vector<std::vector<std::string>> bodies(kLoops);
  std::vector<std::set<int>> seen_inheritable(kLoops);
  std::vector<std::thread> threads;
  // Every loop has its client before any looks at the descriptors: libcurl opens a client's
  // own descriptors inheritable and they are marked just after.
  std::latch clients_made(kLoops);
  for (int l = 0; l < kLoops; ++l) {
    threads.emplace_back([&, l] {
      asio::io_context io;
      // Each exchange starts from the completion of the one before.
      std::function<void(int)> next = [&](int i) {
        if (i == kEach) return;
        Request r;
        r.method = Method::post;
        r.url = server.url();
        r.body = std::to_string(l) + "." + std::to_string(i);
        LoopClient::for_running_loop(io)->start(r, [&, i](Outcome o) {
          bodies[l].push_back(o.ok() ? o.reply().body : o.failure().sentence);
          auto fds = inheritable_descriptors();
          seen_inheritable[l].insert(fds.begin(), fds.end());
          next(i + 1);
        });
      };
      asio::post(io, [&] {
        LoopClient::for_running_loop(io);
        clients_made.arrive_and_wait();
        next(0);
      });
      run_alone(io, 60s);
    });
  }
  for (auto& t : threads) t.join();
  for (int l = 0; l < kLoops; ++l) {
    std::vector<std::string> expected;
    for (int i = 0; i < kEach; ++i) expected.push_back(std::to_string(l) + "." + std::to_string(i));
    EXPECT_EQ(bodies[l], expected);
    for (int fd : seen_inheritable[l])
      EXPECT_TRUE(before.count(fd))
          << fd << " "
          << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
  }
}

// Over plain http:// a slow exchange delays no other, on a loop or on the client's thread: an
// exchange started beside it opens a connection of its own at once rather than waiting for the
// slow one's reply to learn whether its connection could be shared.
TEST(LoopClientTest, ASlowReplyOverPlainHttpDelaysNoOtherExchange) {
  LoopbackServer server(
      [](const std::string& request) {
        if (request.find("/slow") != std::string::npos) {
          return Script{3s, kept_reply_text(200, "slow")};
        }
        return Script{0ms, kept_reply_text(200, "quick")};
      },
      nullptr, LoopbackServer::Connections::kept_alive);
  using Clock = std::chrono::steady_clock;
  auto request = [&](const std::string& path) {
    Request r;
    r.method = Method::post;
    r.url = server.url(path);
    r.body = "prompt";
    r.timeout = 10s;
    return r;
  };

  asio::io_context io;
  std::vector<std::pair<std::string, Clock::duration>> on_loop;
  const auto started = Clock::now();
  asio::post(io, [&] {
    LoopClient* client = LoopClient::for_running_loop(io);
    for (const char* path : {"/slow", "/quick", "/quick", "/quick"}) {
      client->start(request(path), [&](Outcome o) {
        on_loop.emplace_back(o.ok() ? o.reply().body : o.failure().sentence,
                             Clock::now() - started);
      });
    }
  });
  run_alone(io, 30s);
  ASSERT_EQ(on_loop.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(on_loop[i].first, "quick") << i;
    EXPECT_LT(on_loop[i].second, 1500ms) << i;
  }
  EXPECT_EQ(on_loop[3].first, "slow");

  Client client;
  auto slow = std::make_shared<std::promise<Outcome>>();
  client.start(request("/slow"), [slow](Outcome o) { slow->set_value(std::move(o)); });
  auto quick = std::make_shared<std::promise<Outcome>>();
  const auto quick_started = Clock::now();
  client.start(request("/quick"), [quick](Outcome o) { quick->set_value(std::move(o)); });
  EXPECT_EQ(summary(quick->get_future().get()), "reply 200 end 0 body quick");
  EXPECT_LT(Clock::now() - quick_started, 1500ms);
  EXPECT_EQ(summary(slow->get_future().get()), "reply 200 end 0 body slow");
}

// A server that sends a second, unrequested reply a while after its first leaves it waiting on
// the kept connection. The next exchange must not read it as its own answer (and so every later
// answer one behind): it goes out on a fresh connection. On a loop and on the client's thread,
// over http and https. The next exchange starts once the server has written the stray reply:
// over loopback, bytes whose write returned are already in the client's socket.
TEST(LoopClientTest, AStrayReplyOnAKeptConnectionIsNeverTheNextAnswer) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("http-stray-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  testing::TestCa ca(dir, "stray-ca");
  for (bool tls : {false, true}) {
    LoopbackServer server(
        [](const std::string& request) {
          const std::string body = request.substr(request.find("\r\n\r\n") + 4);
          if (body == "prompt 0" || body == "prompt 3") {
            return Script{0ms, kept_reply_text(200, "answer to " + body), 300ms,
                          kept_reply_text(200, "STRAY")};
          }
          return Script{0ms, kept_reply_text(200, "answer to " + body)};
        },
        tls ? ca.server_context() : nullptr, LoopbackServer::Connections::kept_alive);
    auto request = [&](int i) {
      Request r;
      r.method = Method::post;
      r.url = server.url();
      r.body = "prompt " + std::to_string(i);
      r.timeout = 10s;
      if (tls) r.trust.ca_file = ca.ca_file();
      return r;
    };
    const std::vector<std::string> expected = {"answer to prompt 0", "answer to prompt 1",
                                               "answer to prompt 2", "answer to prompt 3",
                                               "answer to prompt 4", "answer to prompt 5"};

    asio::io_context io;
    std::vector<std::string> on_loop;
    std::function<void(int)> next = [&](int i) {
      if (i == 3) return;
      LoopClient::for_running_loop(io)->start(request(i), [&, i](Outcome o) {
        on_loop.push_back(o.ok() ? o.reply().body : o.failure().sentence);
        if (i == 0) server.wait_for_answers(1);  // the stray reply is on its way
        next(i + 1);
      });
    };
    asio::post(io, [&] { next(0); });
    run_alone(io, 30s);

    Client client;
    std::vector<std::string> on_thread;
    for (int i = 3; i < 6; ++i) {
      auto done = std::make_shared<std::promise<Outcome>>();
      client.start(request(i), [done](Outcome o) { done->set_value(std::move(o)); });
      Outcome o = done->get_future().get();
      on_thread.push_back(o.ok() ? o.reply().body : o.failure().sentence);
      if (i == 3) server.wait_for_answers(4);
    }
    on_loop.insert(on_loop.end(), on_thread.begin(), on_thread.end());
    EXPECT_EQ(on_loop, expected) << (tls ? "https" : "http");
    // Each client dropped the connection the stray reply came on and opened one more.
    EXPECT_EQ(server.connections(), 4) << (tls ? "https" : "http");
  }
}

}  // namespace
}  // namespace qvn::http
