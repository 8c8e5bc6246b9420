/*
 * Exercises the one-shot fetch() against LoopbackServer instances that replay fixed scripts, then
 * inspects both the Outcome and the raw request text each server recorded. Tests cover the exact
 * bytes sent, requests refused before any connection, redirect policy, and how a reply body ends:
 * complete, skipped through wants_body, over reply_cap, or cut by a deadline. Downloads stream the
 * body into a MemoryFile descriptor, bounded by a size limit, a progress callback and a low-speed
 * limit, while error bodies stay in memory.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "memory_file.hpp"
#include "qvnimbrel/http/client.hpp"
#include "qvnimbrel/testing/http_server.hpp"

namespace qvn::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::MemoryFile;
using testing::read_all;
using testing::reply_text;
using testing::Script;

// Builds a handler that ignores the request text and answers every request with the same script;
// the lambda holds its own copy of script, so the argument may be a temporary.
LoopbackServer::Handler always(Script script) {
  return [script](const std::string&) { return script; };
}

TEST(FetchTest, SendsExactlyWhatItIsGiven) {
  LoopbackServer server(always({0ms, reply_text(201, "made")}));
  Request request;
  request.method = Method::post;
  request.url = server.url("/things?x=1");
  // An empty value and a value of only blanks and a tab both pass the header value check, so they
  // must reach the server rather than be dropped or refused.
  request.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Blank", " \t "}};
  request.body = R"({"a":1})";
  Outcome outcome = fetch(request);
  ASSERT_TRUE(outcome.ok()) << outcome.failure().sentence;
  EXPECT_EQ(outcome.reply().status, 201);
  EXPECT_EQ(outcome.reply().body, "made");
  EXPECT_EQ(outcome.reply().body_end, BodyEnd::complete);

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string seen = server.requests()[0];
  // rfind from position 0 matches only at the start, so this checks that the request line is a
  // prefix of what the server saw.
  EXPECT_EQ(seen.rfind("POST /things?x=1 HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(seen.find("\r\nX-Empty:"), std::string::npos);
  EXPECT_NE(seen.find("\r\nX-Blank:"), std::string::npos);
  // The client must add neither an Expect nor an Accept header of its own.
  EXPECT_EQ(seen.find("Expect:"), std::string::npos);
  EXPECT_EQ(seen.find("Accept:"), std::string::npos);
  // The body has 7 characters, so the request must end with it and nothing after.
  EXPECT_EQ(seen.substr(seen.size() - 7), R"({"a":1})");
}

TEST(FetchTest, EveryMethodIsSentByItsName) {
  for (Method method : {Method::get, Method::put, Method::patch, Method::delete_}) {
    LoopbackServer server(always({0ms, reply_text(204, "")}));
    Request request;
    request.method = method;
    request.url = server.url();
    // Every method carries a body here, GET and DELETE included, and the method name sent must
    // still be its own.
    request.body = "b";
    ASSERT_TRUE(fetch(request).ok());
    EXPECT_EQ(server.requests().at(0).rfind(std::string(method_text(method)) + " / ", 0), 0u);
  }
}

TEST(FetchTest, RefusesBadRequestsBeforeConnecting) {
  LoopbackServer server(always({0ms, reply_text(200, "")}));
  struct Case {
    std::string url;
    std::pair<std::string, std::string> header;
  };
  // Each case breaks one rule: CR LF or a bare LF in a value, an embedded NUL, a space in a name,
  // an Expect header, a non-http scheme, or no scheme at all. The length argument 7 keeps the NUL
  // inside the value; built from the literal alone, the string would stop before it.
  const Case cases[] = {
      {server.url(), {"X-API-Key", std::string("secret\r\nX-Injected: 1")}},
      {server.url(), {"X-API-Key", std::string("secret\nmore")}},
      {server.url(), {"X-API-Key", std::string("sec\0ret", 7)}},
      {server.url(), {"Bad Name", "v"}},
      {server.url(), {"Expect", "100-continue"}},
      {"ftp://127.0.0.1/", {"X", "v"}},
      {"127.0.0.1/no-scheme", {"X", "v"}},
  };
  for (const Case& c : cases) {
    Request request;
    request.url = c.url;
    request.headers = {c.header};
    Outcome outcome = fetch(request);
    ASSERT_FALSE(outcome.ok()) << c.url;
    EXPECT_EQ(outcome.failure().kind, FailureKind::invalid_request);
    // The failure text must not repeat the header value, which here holds a key.
    EXPECT_EQ(outcome.failure().sentence.find("secret"), std::string::npos);
  }
  // Refusal happens before connecting, so the server saw no request at all.
  EXPECT_TRUE(server.requests().empty());
}

TEST(FetchTest, RedirectsAreNotFollowedByDefault) {
  LoopbackServer target(always({0ms, reply_text(200, "moved here")}));
  LoopbackServer server(always({0ms, reply_text(302, "", "Location: " + target.url() + "\r\n")}));
  Request request;
  request.url = server.url();
  Outcome outcome = fetch(request);
  // The 302 itself is the successful reply; only its status tells of the redirect.
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.reply().status, 302);
  EXPECT_TRUE(target.requests().empty());
}

TEST(FetchTest, AllowedRedirectsGoToHttpsOnly) {
  LoopbackServer target(always({0ms, reply_text(200, "moved here")}));
  LoopbackServer server(always({0ms, reply_text(302, "", "Location: " + target.url() + "\r\n")}));
  for (bool only_2xx_bodies : {false, true}) {
    Request request;
    request.url = server.url();
    // Even with redirects allowed, Location points at plain http, so it is not followed.
    request.max_redirects = 3;
    // With this predicate the 302 body is unwanted, which must show as skipped.
    if (only_2xx_bodies) request.wants_body = [](long status) { return status / 100 == 2; };
    Outcome outcome = fetch(request);
    // The redirect to plain http is not followed: the redirect itself is the reply.
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.reply().status, 302);
    if (only_2xx_bodies) {
      EXPECT_EQ(outcome.reply().body_end, BodyEnd::skipped);
    }
    EXPECT_TRUE(target.requests().empty());
  }
}

// A head whose lines end in a bare LF is still a head: its status decides what happens to
// the body.
TEST(FetchTest, HeadsWithBareLineFeedsAreRecognised) {
  {
    LoopbackServer server(
        always({0ms, "HTTP/1.1 404 X\nContent-Length: 9\nConnection: close\n\nnot found"}));
    Request request;
    request.url = server.url();
    // Only the 404 read from the bare-LF head can make the body unwanted here.
    request.wants_body = [](long status) { return status / 100 == 2; };
    Outcome outcome = fetch(request);
    ASSERT_TRUE(outcome.ok()) << outcome.failure().sentence;
    EXPECT_EQ(outcome.reply().status, 404);
    EXPECT_EQ(outcome.reply().body_end, BodyEnd::skipped);
    EXPECT_EQ(outcome.reply().body, "");
  }
  {
    LoopbackServer server(
        always({0ms, "HTTP/1.1 200 X\nContent-Length: 7\nConnection: close\n\npayload"}));
    MemoryFile file;
    Request request;
    request.url = server.url();
    // The second field is the size limit, 100 bytes, well above the 7-byte payload.
    request.download = Download{file.fd, 100, 0, 0s, nullptr};
    Outcome outcome = fetch(request);
    ASSERT_TRUE(outcome.ok()) << outcome.failure().sentence;
    EXPECT_EQ(outcome.reply().body, "");
    // A 200 download lands in the descriptor and leaves reply().body empty.
    EXPECT_EQ(read_all(file.fd), "payload");
  }
}

TEST(FetchTest, ReplyBodiesAreCapped) {
  LoopbackServer server(always({0ms, reply_text(200, std::string(5000, 'a'))}));
  Request request;
  request.url = server.url();
  // 4096 is below the 5000-byte body; the outcome is still ok, the status is kept and the body end
  // marks the overflow.
  request.reply_cap = 4096;
  Outcome outcome = fetch(request);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.reply().status, 200);
  EXPECT_EQ(outcome.reply().body_end, BodyEnd::too_large);
  EXPECT_EQ(outcome.reply().problem, "the reply body exceeded the size limit");

  // A cap equal to the body size is not exceeded: 5000 bytes under a 5000-byte cap end complete.
  request.reply_cap = 5000;
  Outcome fits = fetch(request);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits.reply().body_end, BodyEnd::complete);
  EXPECT_EQ(fits.reply().body.size(), 5000u);
}

TEST(FetchTest, UnwantedBodiesAreSkipped) {
  LoopbackServer server(always({0ms, reply_text(500, "details")}));
  Request request;
  request.url = server.url();
  // Only 200 is wanted, so the 500 keeps its status while its body is never stored.
  request.wants_body = [](long status) { return status == 200; };
  Outcome outcome = fetch(request);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.reply().status, 500);
  EXPECT_EQ(outcome.reply().body_end, BodyEnd::skipped);
  EXPECT_TRUE(outcome.reply().body.empty());
}

TEST(FetchTest, DeadlinesEndTheExchange) {
  LoopbackServer silent(always({10s, ""}));
  Request request;
  request.url = silent.url();
  request.timeout = 300ms;
  // The silent server sends nothing for 10 s, so after 300 ms there is no head and the exchange
  // fails outright.
  Outcome outcome = fetch(request);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure().kind, FailureKind::timeout);

  // A head that arrived before the deadline keeps its status; the body is incomplete.
  const std::string head = "HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\nab";
  // The head and 2 of the 10 promised body bytes come at once; the other 8 come only after 10 s,
  // past the 300 ms deadline.
  LoopbackServer slow_body(always({0ms, head, 10s, "cdefghij"}));
  request.url = slow_body.url();
  Outcome partial = fetch(request);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial.reply().status, 200);
  EXPECT_EQ(partial.reply().body_end, BodyEnd::timed_out);
}

TEST(FetchTest, ProxyVariablesAreIgnored) {
  LoopbackServer proxy(always({0ms, reply_text(200, "from the proxy")}));
  LoopbackServer server(always({0ms, reply_text(200, "direct")}));
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("all_proxy", proxy.url().c_str(), 1);
  Request request;
  request.url = server.url();
  // The variables are unset before any assertion, since a failed ASSERT returns at once and would
  // leave them set for later tests in the process.
  Outcome outcome = fetch(request);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.reply().body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(FetchTest, DownloadsStreamIntoTheDescriptor) {
  const std::string payload(100000, 'z');
  LoopbackServer server(always({0ms, reply_text(200, payload)}));
  MemoryFile file;
  Request request;
  request.url = server.url();
  request.reply_cap = 10;  // applies to bodies kept in memory only
  std::uint64_t last_written = 0;
  // A limit of 200000 leaves room for the 100000-byte payload; the callback records the last count
  // written and returns true to go on.
  request.download = Download{file.fd, 200000, 0, 0s, [&](std::uint64_t written, std::uint64_t) {
                                last_written = written;
                                return true;
                              }};
  Outcome outcome = fetch(request);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.reply().body_end, BodyEnd::complete);
  EXPECT_EQ(outcome.reply().downloaded, payload.size());
  EXPECT_TRUE(outcome.reply().body.empty());
  // The final progress call must report every byte written.
  EXPECT_EQ(last_written, payload.size());
  EXPECT_EQ(read_all(file.fd), payload);
}

TEST(FetchTest, DownloadsStopAtTheirLimits) {
  const std::string payload(100000, 'z');
  LoopbackServer server(always({0ms, reply_text(200, payload)}));
  {
    MemoryFile file;
    Request request;
    request.url = server.url();
    // A 50000-byte limit against a 100000-byte payload: the outcome stays ok, marked too_large,
    // and the file holds at most the limit.
    request.download = Download{file.fd, 50000, 0, 0s, nullptr};
    Outcome outcome = fetch(request);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.reply().body_end, BodyEnd::too_large);
    EXPECT_EQ(outcome.reply().problem, "the download exceeded its size limit");
    EXPECT_LE(read_all(file.fd).size(), 50000u);
  }
  {
    MemoryFile file;
    Request request;
    request.url = server.url();
    request.download =
        Download{file.fd, 200000, 0, 0s, [](std::uint64_t, std::uint64_t) { return false; }};
    Outcome outcome = fetch(request);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.reply().body_end, BodyEnd::stopped);
  }
  for (const bool with_progress : {false, true}) {
    // Announced longer than the limit, then silent: refused for its length at once, without
    // waiting for bytes that would cross the limit.
    LoopbackServer announced(
        always({0ms, "HTTP/1.1 200 X\r\nContent-Length: 100001\r\n\r\nab", 10s, "cd"}));
    MemoryFile file;
    Request request;
    request.url = announced.url();
    // Content-Length exceeds the limit by one byte and the rest comes only after 10 s, beyond this
    // 8 s timeout, so too_large rather than timed_out shows the refusal came from the head alone.
    request.timeout = 8s;
    request.download = Download{file.fd, 100000, 0, 0s, nullptr};
    if (with_progress)
      request.download->progress = [](std::uint64_t, std::uint64_t) { return true; };
    Outcome outcome = fetch(request);
    ASSERT_TRUE(outcome.ok()) << with_progress;
    EXPECT_EQ(outcome.reply().body_end, BodyEnd::too_large) << with_progress;
    EXPECT_EQ(outcome.reply().problem, "the download exceeded its size limit") << with_progress;
  }
  {
    // Stalls after the head: the low-speed limit ends it long before the total deadline.
    LoopbackServer stalling(
        always({0ms, "HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\nab", 10s, "cdefghij"}));
    MemoryFile file;
    Request request;
    request.url = stalling.url();
    request.timeout = 8s;
    // The third and fourth fields set the low-speed limit, 1 and 1 s; after 2 body bytes nothing
    // arrives for 10 s.
    request.download = Download{file.fd, 100, 1, 1s, nullptr};
    Outcome outcome = fetch(request);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.reply().body_end, BodyEnd::timed_out);
  }
}

TEST(FetchTest, ErrorBodiesOfDownloadsStayInMemory) {
  LoopbackServer server(always({0ms, reply_text(404, "not here")}));
  MemoryFile file;
  Request request;
  request.url = server.url();
  // With a 404 the body stays in memory and the descriptor is left empty.
  request.download = Download{file.fd, 100, 0, 0s, nullptr};
  Outcome outcome = fetch(request);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.reply().status, 404);
  EXPECT_EQ(outcome.reply().body, "not here");
  EXPECT_EQ(read_all(file.fd), "");
}

}  // namespace
}  // namespace qvn::http
