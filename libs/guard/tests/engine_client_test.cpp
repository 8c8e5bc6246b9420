/*
 * Tests EngineClient, which sends a prompt to the Engine's guard endpoint and turns every outcome
 * into a GuardVerdict. The scans run against three kinds of loopback peer: a listener that never
 * answers, a port that refuses, and a scripted server that replies with a given status and body.
 * The tests check that prompts with nothing to send, and bad keys or URLs, never reach the
 * network. They also check that each failure carries its code and flags, that a stretch of
 * failures is logged once, and that time-outs, cancellation and destroying the client each
 * complete a pending scan exactly once. classify_rejection and CredentialSignal are also tested on
 * their own.
 */
#include "qvnimbrel/guard/engine_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "qvnimbrel/base/log.hpp"

#include "qvnimbrel/testing/http_server.hpp"
#include "qvnimbrel/testing/loopback.hpp"

namespace qvn::guard {
namespace {

using namespace std::chrono_literals;
using detect::PromptItem;
using qvn::testing::SilentListener;

// Expected readings: 401 is credential_rejected whatever the body, and 404 is unrecognised even
// with a matching code. For 403, an object at detail.error is read in place of the top-level
// error, so even an empty one hides it, while a non-object detail falls back to the top level.
// Codes and types match exactly, so case or a trailing space fails the match. A type of
// access_denied gives policy_denied whatever the code holds. Bodies that are not a JSON object are
// unrecognised.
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
  // Status and body are streamed with each failure so the failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_rejection(c.status, c.body), c.kind) << c.status << " " << c.body;
  }
}

// Waiters registered before raise() run once when it happens, and a cancelled waiter never runs.
// Once raised, on_raised runs the callback at once and returns id 0.
TEST(CredentialSignalTest, WakesWaitersOnceAndAtOnceWhenRaised) {
  CredentialSignal signal;
  int early = 0, cancelled = 0, late = 0;
  signal.on_raised([&] { ++early; });
  auto id = signal.on_raised([&] { ++cancelled; });
  // cancel_wait reports true for an id that is still pending.
  EXPECT_TRUE(signal.cancel_wait(id));
  EXPECT_FALSE(signal.is_raised());
  // Not yet raised, so the timed wait returns false once its time runs out.
  EXPECT_FALSE(signal.wait_for(1ms));

  // Raised from another thread so that wait() really blocks until it is woken.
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
  // Once raised, even a zero-length timed wait succeeds.
  EXPECT_TRUE(signal.wait_for(0ms));
}

// Adapts the callback form of scan_async to a future. The promise is held by a shared_ptr so the
// callback's copy keeps it alive after this function returns. The ticket is copied out when asked
// for, so a test can cancel the scan.
std::future<GuardVerdict> scan_future(const EngineClient& client,
                                      const std::vector<PromptItem>& items,
                                      ScanTicket* ticket = nullptr) {
  // shared_ptr rather than a plain promise because the callback must be copyable while the promise
  // is not.
  auto promise = std::make_shared<std::promise<GuardVerdict>>();
  auto future = promise->get_future();
  ScanTicket t = client.scan_async(items, {}, {},
                                   [promise](GuardVerdict v) { promise->set_value(std::move(v)); });
  if (ticket) *ticket = t;
  return future;
}

// One non-blank user message, so a request is built. Reusing the same prompt on one client lets a
// later scan be answered from that client's cache.
const std::vector<PromptItem> kPrompt = {PromptItem::message("user", "hello engine")};

TEST(EngineClientTest, GuardUrlDropsTrailingSlashes) {
  EXPECT_EQ(EngineClient("http://127.0.0.1:1///", "k").guard_url(), "http://127.0.0.1:1/guard");
  EXPECT_EQ(EngineClient("https://e.test/api", "k").guard_url(), "https://e.test/api/guard");
}

// An empty item list and a whitespace-only message both yield the plain fail-open verdict, and the
// listener's queue stays empty.
TEST(EngineClientTest, NothingToSendAnswersWithoutTheEngine) {
  SilentListener engine;
  EngineClient client(engine.url(), "k");
  GuardVerdict v = client.scan({}, {}, {});
  EXPECT_EQ(v, fail_open_verdict());
  std::vector<PromptItem> blank = {PromptItem::message("user", "   ")};
  EXPECT_EQ(client.scan(blank, {}, {}), fail_open_verdict());
  EXPECT_FALSE(engine.was_contacted());
}

// Keys holding CR, LF, DEL or NUL, and URLs that are empty or lack an http or https scheme, fail
// as engine_unreachable before any connection is opened.
TEST(EngineClientTest, UnusableKeyOrUrlIsATransportFailureAndNothingIsSent) {
  SilentListener engine;
  for (const std::string& key : {std::string("k\nX-Injected: y"), std::string("k\r"),
                                 std::string("\x7f"), std::string("k\0", 2)}) {
    GuardVerdict v = EngineClient(engine.url(), key).scan(kPrompt, {}, {});
    EXPECT_EQ(v, engine_unreachable_verdict(kCodeEngineUnreachable));
  }
  for (const char* url : {"not a url", "127.0.0.1:1", "ftp://127.0.0.1/", ""}) {
    EXPECT_EQ(EngineClient(url, "k").scan(kPrompt, {}, {}),
              engine_unreachable_verdict(kCodeEngineUnreachable))
        << url;
  }
  EXPECT_FALSE(engine.was_contacted());
}

// A refused TCP connection maps to the same unreachable verdict as an unusable URL.
TEST(EngineClientTest, RefusedConnectionIsUnreachable) {
  EngineClient client(qvn::testing::refused_url(), "k");
  EXPECT_EQ(client.scan(kPrompt, {}, {}), engine_unreachable_verdict(kCodeEngineUnreachable));
}

// The lines the logger writes while it lives, at the agent's default filter or another.
class LogLines {
 public:
  // The sink may be called from the client's I/O threads, so every line is appended under the
  // mutex.
  explicit LogLines(std::string_view filter) {
    log::set_filter(filter);
    log::set_line_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Detaches the sink and restores the "error" filter, so later logging never calls into a
  // destroyed object.
  ~LogLines() {
    log::set_line_sink({});
    log::set_filter("error");
  }
  // The lines written since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // exchange empties the list, so each call returns only the lines written since the previous
    // call.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The detail of every unscanned part, in order, which is where each failure code is carried.
std::vector<std::string> codes_of(const GuardVerdict& v) {
  std::vector<std::string> codes;
  for (const auto& part : v.unscanned) codes.push_back(part.detail);
  return codes;
}

// Every way the Engine fails to judge carries its code, and the log tells when the failing
// starts, when its cause changes and when the Engine answers again, not once per prompt.
TEST(EngineClientTest, FailuresCarryTheirCodeAndAreLoggedOnceAStretch) {
  // One scripted scan: what the server replies, the codes and unreachable flag expected, and the
  // log lines it should produce.
  struct Step {
    std::string reply;  // the raw reply; empty closes the connection without one
    std::vector<std::string> codes;
    bool unreachable;
    // The lines this step writes, in order, each as texts that it holds.
    std::vector<std::vector<std::string>> logged;
  };
  const std::string allow = R"({"decision":"allow","event_id":"e"})";
  const std::string starts = "ERROR qvnimbrel_guard: the engine gives no usable verdict — PROMPTS";
  const std::string changes = "ERROR qvnimbrel_guard: the engine still gives no usable verdict";
  const std::string again = "ERROR qvnimbrel_guard: the engine answers again";
  using http::testing::reply_text;
  // Trace: the first 500 opens a stretch, the repeated 500 is silent, and the 503 logs a change
  // because the status differs. The allow then closes the stretch after 3 failed scans. The second
  // stretch runs from the closed connection to the second 429, which is 10 scans, reported by the
  // final allow. Only the 302, the unreadable 200 and the connection failures set
  // engine_unreachable; unknown decisions do not, though they still extend the stretch.
  const std::vector<Step> steps = {
      {reply_text(500, "down"),
       {"engine_unreachable"},
       true,
       {{starts, "reason=engine_unreachable status=500 url="}}},
      {reply_text(500, "down"), {"engine_unreachable"}, true, {}},
      {reply_text(503, ""),
       {"engine_unreachable"},
       true,
       {{changes, "reason=engine_unreachable status=503 url="}}},
      {reply_text(200, allow), {}, false, {{again, "unscanned_scans=3"}}},
      {reply_text(200, allow), {}, false, {}},
      // A connection closed with no reply.
      {"", {"engine_unreachable"}, true, {{starts, "reason=engine_unreachable error="}}},
      {"", {"engine_unreachable"}, true, {}},
      {reply_text(302, "", "Location: http://127.0.0.1:1/\r\n"),
       {"engine_unreachable"},
       true,
       {{changes, "status=302 error=\"a redirect that is not followed\""}}},
      {reply_text(200, R"({"decision":"quarantine","event_id":"e"})"),
       {"engine_decision_unknown"},
       false,
       {{changes, "reason=engine_decision_unknown decision=quarantine"}}},
      {reply_text(200, R"({"decision":"quarantine","event_id":"e"})"),
       {"engine_decision_unknown"},
       false,
       {}},
      {reply_text(200, R"({"decision":"BLOCK","event_id":"e"})"),
       {"engine_decision_unknown"},
       false,
       {{changes, "decision=BLOCK"}}},
      {reply_text(200, "<html>bad gateway</html>"),
       {"engine_reply_unusable"},
       true,
       {{changes, "reason=engine_reply_unusable status=200 problem="}}},
      // Failures with lines of their own: each once too.
      {reply_text(200, R"({"verdict":"allow"})"),
       {"engine_reply_unusable"},
       false,
       {{"ERROR qvnimbrel_guard: engine answered 2xx with JSON that is not a guard response",
         "reason=engine_reply_unusable status=200 problem="}}},
      {reply_text(429, ""),
       {"engine_request_refused"},
       false,
       {{"engine rejected the guard request body", "status=429"}}},
      {reply_text(429, ""), {"engine_request_refused"}, false, {}},
      {reply_text(200, allow), {}, false, {{again, "unscanned_scans=10"}}},
  };
  std::mutex mutex;
  std::size_t next = 0;
  // Each request consumes the next step's reply. The lock guards the index because the handler
  // runs on the server's thread.
  http::testing::LoopbackServer engine([&](const std::string&) {
    std::lock_guard lock(mutex);
    return http::testing::Script({}, steps[next++].reply);
  });
  // A distinctive key, so the check further down can prove it never appears in a log line.
  EngineClient client(engine.url(), "secret-key");
  // "warn" lets the 429 line through, as it is not written as an ERROR line.
  LogLines logs("warn");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // A prompt of its own each time: none is answered from the cache.
    const std::vector<PromptItem> prompt = {
        PromptItem::message("user", "prompt " + std::to_string(i))};
    GuardVerdict v = client.scan(prompt, {}, {});
    EXPECT_EQ(codes_of(v), step.codes) << i;
    EXPECT_EQ(v.engine_unreachable, step.unreachable) << i;
    EXPECT_FALSE(v.credential_rejected) << i;
    const std::vector<std::string> lines = logs.take();
    // ASSERT rather than EXPECT, so the loop below never indexes past either list.
    ASSERT_EQ(lines.size(), step.logged.size()) << i << ": " << ::testing::PrintToString(lines);
    for (std::size_t j = 0; j < lines.size(); ++j) {
      for (const std::string& text : step.logged[j]) {
        EXPECT_NE(lines[j].find(text), std::string::npos) << i << ": " << lines[j];
      }
      EXPECT_EQ(lines[j].find("secret-key"), std::string::npos) << lines[j];
    }
  }
}

// Scans that fail at the same time, on the client's I/O threads, still start one stretch.
TEST(EngineClientTest, ConcurrentFailuresAreLoggedOnce) {
  // Twelve scans fail at once over kept-alive connections. Since all share one cause, exactly one
  // line may be written.
  http::testing::LoopbackServer engine(
      [](const std::string&) {
        return http::testing::Script({}, http::testing::reply_text(503, ""));
      },
      nullptr, http::testing::LoopbackServer::Connections::kept_alive);
  EngineClient client(engine.url(), "k");
  LogLines logs("error");
  std::vector<std::future<GuardVerdict>> scans;
  std::vector<std::vector<PromptItem>> prompts;
  for (int i = 0; i < 12; ++i) {
    prompts.push_back({PromptItem::message("user", "at once " + std::to_string(i))});
  }
  for (const auto& prompt : prompts) scans.push_back(scan_future(client, prompt));
  for (auto& scan : scans) {
    ASSERT_EQ(scan.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(scan.get(), engine_unreachable_verdict(kCodeEngineUnreachable));
  }
  const std::vector<std::string> lines = logs.take();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("status=503"), std::string::npos) << lines[0];
}

// An unknown decision keeps its decision and event_id. engine_decision_unknown is placed before
// the Engine's own unscanned details, and the verdict is cached like any answer.
TEST(EngineClientTest, UnknownDecisionIsCarriedWithItsCodeFirst) {
  http::testing::LoopbackServer engine([](const std::string&) {
    return http::testing::Script(
        {}, http::testing::reply_text(
                200, R"({"decision":"quarantine","event_id":"ev","unscanned":[{"index":0,)"
                     R"("reason":"too_large","detail":"too_large"}]})"));
  });
  EngineClient client(engine.url(), "k");
  GuardVerdict v = client.scan(kPrompt, {}, {});
  EXPECT_EQ(v.decision, "quarantine");
  EXPECT_EQ(v.event_id, "ev");
  EXPECT_EQ(codes_of(v), (std::vector<std::string>{"engine_decision_unknown", "too_large"}));
  // Answered from the cache the same way, with no second request.
  EXPECT_EQ(client.scan(kPrompt, {}, {}), v);
  EXPECT_EQ(engine.requests().size(), 1u);
}

// Both a 401 and a 403 naming user_not_found give the credential-rejected verdict. It still
// allows, is coded signed_out, and raises the client's credential signal.
TEST(EngineClientTest, RefusedCredentialIsMarkedOnTheVerdict) {
  for (const std::string& reply :
       {http::testing::reply_text(401, ""),
        http::testing::reply_text(403, R"({"detail":{"error":{"code":"user_not_found"}}})")}) {
    http::testing::LoopbackServer engine(
        [&](const std::string&) { return http::testing::Script({}, reply); });
    EngineClient client(engine.url(), "k");
    GuardVerdict v = client.scan(kPrompt, {}, {});
    EXPECT_EQ(v, credential_rejected_verdict());
    EXPECT_EQ(v.decision, "allow");
    EXPECT_EQ(codes_of(v), std::vector<std::string>{"signed_out"});
    EXPECT_TRUE(client.credential_rejected().is_raised());
  }
}

// The connection lands in the listener's queue but nothing replies. The 300 ms deadline must end
// the scan well inside the 5 s bound, with the timeout code and the unreachable flag set.
TEST(EngineClientTest, SilentEngineTimesOutBeforeTheHeaders) {
  SilentListener engine;
  EngineClientOptions options;
  options.deadline = 300ms;
  // The tab in the key is accepted, unlike CR, LF, DEL and NUL: the listener is contacted.
  EngineClient client(engine.url(), "key\twith tab", options);
  auto start = std::chrono::steady_clock::now();
  GuardVerdict v = client.scan(kPrompt, {}, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  GuardVerdict expected = fail_open_verdict_with_code(kCodeEngineTimeout);
  expected.engine_unreachable = true;
  EXPECT_EQ(v, expected);
  EXPECT_TRUE(engine.was_contacted());
  // A timed-out scan leaves no cache entry, so the next scan retries the Engine.
  EXPECT_EQ(client.cache().size(), 0u);
}

// An Engine that sends a 200 head announcing a body, a byte of it, and then nothing: the
// total deadline passing mid-body is the time-out, logged as one.
TEST(EngineClientTest, BodyStalledPastTheDeadlineIsATimeout) {
  SilentListener engine;
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  // The logger is pointed at a temporary file so its output can be read back.
  log::init("error", sink);
  EngineClientOptions options;
  options.deadline = 400ms;
  EngineClient client(engine.url(), "k", options);
  auto future = scan_future(client, kPrompt);
  int conn = -1;
  // Polls for up to about 2.5 s (500 tries, 5 ms apart) for the client's connection to reach the
  // queue.
  for (int i = 0; i < 500 && conn < 0; ++i) {
    conn = engine.accept();
    if (conn < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(conn, 0);
  // The head promises 200 bytes of body, but only one byte follows. The 400 ms deadline covers the
  // whole exchange, so it expires mid-body.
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
  // The logger goes back to stdout before the file is closed, so it never writes to a closed
  // stream.
  log::init("error", stdout);
  std::fclose(sink);
  EXPECT_NE(logged.find("guard scan exceeded the request timeout"), std::string::npos) << logged;
}

// Cancelling before any reply yields the plain fail-open verdict exactly once and does not touch
// the credential signal.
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
    // Descriptors that close while being listed, and non-sockets, are skipped.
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
  // Waits up to about a second until the client has connected, so its socket exists when the
  // descriptors are checked.
  for (int i = 0; i < 100 && !engine.was_contacted(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(inheritable_sockets(), std::vector<int>{});
  // Cancelled and waited for, so the scan completes before the client is destroyed.
  ticket.cancel();
  future.wait();
}

// The client leaves scope while its scan is still waiting on a silent Engine, and the callback
// must still fire with the fail-open verdict.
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
