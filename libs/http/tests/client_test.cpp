#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "qvnimbrel/http/client.hpp"

namespace qvn::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::reply_text;
using testing::Script;

std::set<int> inheritable_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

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
