#include "qvnimbrel/guard/engine_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "qvnimbrel/base/log.hpp"

#include "qvnimbrel/testing/loopback.hpp"

namespace qvn::guard {
namespace {

using namespace std::chrono_literals;
using detect::PromptItem;
using qvn::testing::SilentListener;

TEST(ClassifyRejectionTest, ReadsTheChosenErrorValue) {
  using K = RejectionKind;
  struct Case {
    std::uint16_t status;
    std::string body;
    K kind;
  };
  const Case cases[] = {
      {401, "", K::credential_rejected},
      {401, "<html>", K::credential_rejected},
      {404, R"({"error":{"code":"user_disabled"}})", K::unrecognised},
      {403, R"({"detail":{"error":{"code":"user_not_found"}}})", K::credential_rejected},
      {403, R"({"error":{"code":"user_disabled"}})", K::credential_rejected},
      {403, R"({"error":{"code":"access_list_block"}})", K::policy_denied},
      {403, R"({"error":{"type":"access_denied"}})", K::policy_denied},
      {403, R"({"error":{"code":"other","type":"access_denied"}})", K::policy_denied},
      {403, R"({"error":{"code":7,"type":"access_denied"}})", K::policy_denied},
      {403, R"({"detail":{"error":{}},"error":{"code":"user_disabled"}})", K::unrecognised},
      {403, R"({"detail":"no","error":{"code":"user_disabled"}})", K::credential_rejected},
      {403, R"({"detail":{"error":"text"}})", K::unrecognised},
      {403, R"({"error":{"code":"USER_DISABLED"}})", K::unrecognised},
      {403, R"({"error":{"type":"access_denied "}})", K::unrecognised},
      {403, R"(["error"])", K::unrecognised},
      {403, "forbidden", K::unrecognised},
      {403, "", K::unrecognised},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_rejection(c.status, c.body), c.kind) << c.status << " " << c.body;
  }
}

TEST(CredentialSignalTest, WakesWaitersOnceAndAtOnceWhenRaised) {
  CredentialSignal signal;
  int early = 0, cancelled = 0, late = 0;
  signal.on_raised([&] { ++early; });
  auto id = signal.on_raised([&] { ++cancelled; });
  EXPECT_TRUE(signal.cancel_wait(id));
  EXPECT_FALSE(signal.is_raised());
  EXPECT_FALSE(signal.wait_for(1ms));

  std::thread raiser([&] { signal.raise(); });
  signal.wait();
  raiser.join();
  EXPECT_TRUE(signal.is_raised());
  EXPECT_EQ(early, 1);
  EXPECT_EQ(cancelled, 0);

  EXPECT_EQ(signal.on_raised([&] { ++late; }), 0u);  // already raised: runs at once
  EXPECT_EQ(late, 1);
  signal.raise();  // a second raise keeps true and wakes nobody twice
  EXPECT_EQ(early, 1);
  EXPECT_TRUE(signal.wait_for(0ms));
}

std::future<GuardVerdict> scan_future(const EngineClient& client,
                                      const std::vector<PromptItem>& items,
                                      ScanTicket* ticket = nullptr) {
  auto promise = std::make_shared<std::promise<GuardVerdict>>();
  auto future = promise->get_future();
  ScanTicket t = client.scan_async(items, {}, {},
                                   [promise](GuardVerdict v) { promise->set_value(std::move(v)); });
  if (ticket) *ticket = t;
  return future;
}

const std::vector<PromptItem> kPrompt = {PromptItem::message("user", "hello engine")};

TEST(EngineClientTest, GuardUrlDropsTrailingSlashes) {
  EXPECT_EQ(EngineClient("http://127.0.0.1:1///", "k").guard_url(), "http://127.0.0.1:1/guard");
  EXPECT_EQ(EngineClient("https://e.test/api", "k").guard_url(), "https://e.test/api/guard");
}

TEST(EngineClientTest, NothingToSendAnswersWithoutTheEngine) {
  SilentListener engine;
  EngineClient client(engine.url(), "k");
  GuardVerdict v = client.scan({}, {}, {});
  EXPECT_EQ(v, fail_open_verdict());
  std::vector<PromptItem> blank = {PromptItem::message("user", "   ")};
  EXPECT_EQ(client.scan(blank, {}, {}), fail_open_verdict());
  EXPECT_FALSE(engine.was_contacted());
}

TEST(EngineClientTest, UnusableKeyOrUrlIsATransportFailureAndNothingIsSent) {
  SilentListener engine;
  for (const std::string& key : {std::string("k\nX-Injected: y"), std::string("k\r"),
                                 std::string("\x7f"), std::string("k\0", 2)}) {
    GuardVerdict v = EngineClient(engine.url(), key).scan(kPrompt, {}, {});
    EXPECT_EQ(v, unreadable_reply_verdict());
  }
  for (const char* url : {"not a url", "127.0.0.1:1", "ftp://127.0.0.1/", ""}) {
    EXPECT_EQ(EngineClient(url, "k").scan(kPrompt, {}, {}), unreadable_reply_verdict()) << url;
  }
  EXPECT_FALSE(engine.was_contacted());
}

TEST(EngineClientTest, RefusedConnectionIsUnreachableWithoutCode) {
  EngineClient client(qvn::testing::refused_url(), "k");
  EXPECT_EQ(client.scan(kPrompt, {}, {}), unreadable_reply_verdict());
}

TEST(EngineClientTest, SilentEngineTimesOutBeforeTheHeaders) {
  SilentListener engine;
  EngineClientOptions options;
  options.deadline = 300ms;
  EngineClient client(engine.url(), "key\twith tab", options);
  auto start = std::chrono::steady_clock::now();
  GuardVerdict v = client.scan(kPrompt, {}, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  GuardVerdict expected = fail_open_verdict_with_code(kCodeEngineTimeout);
  expected.engine_unreachable = true;
  EXPECT_EQ(v, expected);
  EXPECT_TRUE(engine.was_contacted());
  EXPECT_EQ(client.cache().size(), 0u);
}

// An Engine that sends a 200 head announcing a body, a byte of it, and then nothing: the
// total deadline passing mid-body is the time-out, logged as one.
TEST(EngineClientTest, BodyStalledPastTheDeadlineIsATimeout) {
  SilentListener engine;
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  log::init("error", sink);
  EngineClientOptions options;
  options.deadline = 400ms;
  EngineClient client(engine.url(), "k", options);
  auto future = scan_future(client, kPrompt);
  int conn = -1;
  for (int i = 0; i < 500 && conn < 0; ++i) {
    conn = engine.accept();
    if (conn < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(conn, 0);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 200\r\n\r\n{";
  ASSERT_EQ(::send(conn, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  GuardVerdict expected = fail_open_verdict_with_code(kCodeEngineTimeout);
  expected.engine_unreachable = true;
  EXPECT_EQ(future.get(), expected);
  ::close(conn);
  std::string logged(4096, '\0');
  std::fflush(sink);
  std::rewind(sink);
  logged.resize(std::fread(logged.data(), 1, logged.size(), sink));
  log::init("error", stdout);
  std::fclose(sink);
  EXPECT_NE(logged.find("guard scan exceeded the request timeout"), std::string::npos) << logged;
}

TEST(EngineClientTest, CancelledScanCompletesOnceWithPlainAllow) {
  SilentListener engine;
  EngineClient client(engine.url(), "k");
  ScanTicket ticket;
  auto future = scan_future(client, kPrompt, &ticket);
  ticket.cancel();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(future.get(), fail_open_verdict());
  ticket.cancel();  // harmless after completion
  EXPECT_FALSE(client.credential_rejected().is_raised());
}

// Sockets that are not close-on-exec, among this process's descriptors.
std::vector<int> inheritable_sockets() {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:", 0) != 0) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
  }
  return out;
}

TEST(EngineClientTest, ClientSocketsAreCloseOnExec) {
  SilentListener engine;
  EngineClient client(engine.url(), "k");
  ScanTicket ticket;
  auto future = scan_future(client, kPrompt, &ticket);
  for (int i = 0; i < 100 && !engine.was_contacted(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(inheritable_sockets(), std::vector<int>{});
  ticket.cancel();
  future.wait();
}

TEST(EngineClientTest, ReleasingTheClientCompletesScansInFlight) {
  SilentListener engine;
  std::future<GuardVerdict> future;
  {
    EngineClient client(engine.url(), "k");
    future = scan_future(client, kPrompt);
  }
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(future.get(), fail_open_verdict());
}

}  // namespace
}  // namespace qvn::guard
