#include "qvnimbrel/fleet/connect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "qvnimbrel/testing/loopback.hpp"
#include "qvnimbrel/testing/other_user.hpp"

namespace qvn::fleet {
namespace {

using namespace std::chrono_literals;

TEST(SplitQuery, Table) {
  struct Case {
    std::string query;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"token=a&token=b", "a"},
      {"token=a+b%2Bc", "a b+c"},
      {"token=%4", "%4"},
      {"token=%zz1", "%zz1"},
      {"token=100%", "100%"},
      {"token=%FF", "\uFFFD"},
      {"tok%65n=x&token=y", "y"},
      {"token&token=z", "z"},
      {"state=s", std::nullopt},
      {"", std::nullopt},
      {"token=", ""},
      {"a=1&token=x=y", "x=y"},
      {"token=%e2%80%a6", "\u2026"},
      {"token=%41%4", "A%4"},
  };
  for (const Case& c : cases) EXPECT_EQ(split_query(c.query, "token"), c.value) << c.query;
}

TEST(CallbackPage, ExactBytesOfTheFourPages) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  const std::string page_start =
      "<!doctype html><meta charset=utf-8><title>Quorvel</title><body "
      "style=\"font:16px -apple-system,system-ui,sans-serif;padding:3rem;color:#111\"><p>";
  for (std::string_view message :
       {kPageMalformed, kPageWaiting, kPageMismatch, kPageConnected, kPageNotConnected}) {
    const std::string body = page_start + std::string(message) + "</p></body>";
    EXPECT_EQ(callback_page(message),
              head + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // The ellipsis counts three bytes.
  EXPECT_NE(callback_page(kPageWaiting).find("Content-Length: 177\r\n"), std::string::npos);
}

using Listener = testing::LoopbackListener;

UniqueFd connect_to(int port) {
  UniqueFd fd(testing::connect_loopback(port));
  EXPECT_TRUE(fd.valid());
  return fd;
}

// Sends `bytes` and returns everything the listener answers until it closes.
std::string round_trip(int port, const std::string& bytes) {
  UniqueFd fd = connect_to(port);
  ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  return reply;
}

std::string message_of(const std::string& reply) {
  std::smatch match;
  return std::regex_search(reply, match, std::regex("<p>(.*)</p>")) ? match[1].str() : reply;
}

const std::string kState = "0123456789abcdef0123456789abcdef";

using Wait = std::future<Result<Approval>>;

struct Approved {
  Result<Approval> approval;
  std::string reply;  // what the browser got for its approving request
};

// Sends the approving `request`, takes the wait's result, and answers the held request with
// `message`, as connect does once its enrolment has ended.
Approved approve(int port, const std::string& request, Wait& wait, std::string_view message) {
  auto reply = std::async(std::launch::async, [&] { return round_trip(port, request); });
  Result<Approval> approval = wait.get();
  if (approval.ok()) {
    // Held: the browser has no page before it is answered.
    EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);
    answer_browser(std::move(approval->browser), message);
  }
  return {std::move(approval), reply.get()};
}

TEST(AwaitBrowserApproval, WaitsThroughFaviconsAndMalformedLinesThenConnects) {
  Listener listener;
  const int port = listener.port;
  auto wait = std::async(std::launch::async, [&] {
    return await_browser_approval(std::move(listener.fd), kState, 20s);
  });
  EXPECT_EQ(message_of(round_trip(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n")),
            kPageWaiting);
  EXPECT_EQ(message_of(round_trip(port, "GET /callback?state=" + kState + " HTTP/1.1\r\n")),
            kPageWaiting);
  EXPECT_EQ(message_of(round_trip(port, "GARBAGE\r\n")), kPageMalformed);
  EXPECT_EQ(message_of(round_trip(port, "GET \xff\xfe HTTP/1.1\r\n")), kPageMalformed);
  EXPECT_EQ(message_of(round_trip(port, std::string(100 * 1024, 'a'))), kPageMalformed);
  EXPECT_EQ(message_of(round_trip(port, "")), kPageMalformed);
  auto [approval, reply] =
      approve(port, "GET /callback?token=T1&state=" + kState + "&end_user=alice%2Bbob HTTP/1.1\n",
              wait, kPageConnected);
  EXPECT_EQ(reply, callback_page(kPageConnected));
  ASSERT_TRUE(approval.ok()) << approval.error().message;
  EXPECT_EQ(approval->token, "T1");
  EXPECT_EQ(approval->end_user, "alice+bob");
}

// The approving request waits for the enrolment's outcome: a failed one gets the page that
// sends the user back to Quorvel, never "Connected".
TEST(AwaitBrowserApproval, ApprovingRequestIsHeldForTheOutcome) {
  for (std::string_view outcome : {kPageNotConnected, kPageConnected}) {
    Listener listener;
    const int port = listener.port;
    Wait wait = std::async(std::launch::async, [&] {
      return await_browser_approval(std::move(listener.fd), kState, 20s);
    });
    auto [approval, reply] =
        approve(port, "GET /callback?token=T1&state=" + kState + " HTTP/1.1\r\n", wait, outcome);
    ASSERT_TRUE(approval.ok()) << approval.error().message;
    EXPECT_EQ(approval->token, "T1");
    EXPECT_EQ(reply, callback_page(outcome));
  }
}

TEST(AwaitBrowserApproval, MismatchEndsTheWait) {
  const std::string mismatch =
      "the approval callback did not match this device's request \u2014 start Connect again";
  for (const std::string& query :
       {"token=T1&state=" + kState.substr(1), "token=T1&state=" + kState + "0",
        "token=T1&state=1" + kState.substr(1), "token=&state=" + kState, std::string("token=T1")}) {
    Listener listener;
    const int port = listener.port;
    auto wait = std::async(std::launch::async, [&] {
      return await_browser_approval(std::move(listener.fd), kState, 20s);
    });
    EXPECT_EQ(message_of(round_trip(port, "GET /callback?" + query + " HTTP/1.1\r\n")),
              kPageMismatch);
    auto approval = wait.get();
    ASSERT_FALSE(approval.ok()) << query;
    EXPECT_EQ(approval.error().message, mismatch);
  }
}

// The link with the port and the state is readable by every local user; a callback from
// another user's socket gets no answer, and the wait goes on for this user's browser.
// Needs root to connect as another user.
TEST(AwaitBrowserApproval, AnotherUsersCallbackIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  Listener listener;
  const int port = listener.port;
  auto wait = std::async(std::launch::async, [&] {
    return await_browser_approval(std::move(listener.fd), kState, 20s);
  });
  const std::string request = "GET /callback?token=THEIRS&state=" + kState + " HTTP/1.1\r\n";
  // Exit status 0: connected, sent the callback and got nothing back.
  EXPECT_EQ(testing::exit_code_as_other_user([&] {
              const int fd = testing::connect_loopback(port);
              if (fd < 0) return 3;
              if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 4;
              ::shutdown(fd, SHUT_WR);
              char byte;
              return ::recv(fd, &byte, 1, 0) > 0 ? 1 : 0;
            }),
            0);
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);
  auto [approval, reply] = approve(
      port, "GET /callback?token=MINE&state=" + kState + " HTTP/1.1\r\n", wait, kPageConnected);
  EXPECT_EQ(reply, callback_page(kPageConnected));
  ASSERT_TRUE(approval.ok()) << approval.error().message;
  EXPECT_EQ(approval->token, "MINE");
}

TEST(AwaitBrowserApproval, SilentConnectionIsDroppedAfterItsTimeOut) {
  EXPECT_EQ(kCallbackReadTimeOut, 10s);
  // A shorter time-out than the real one, which the wait reaches the same way.
  constexpr auto read_time_out = 1s;
  Listener listener;
  const int port = listener.port;
  auto wait = std::async(std::launch::async, [&] {
    return await_browser_approval(std::move(listener.fd), kState, 30s, -1, read_time_out);
  });
  UniqueFd silent = connect_to(port);
  auto started = std::chrono::steady_clock::now();
  auto [approval, reply] = approve(port, "GET /callback?token=T1&state=" + kState + " HTTP/1.1\r\n",
                                   wait, kPageConnected);
  EXPECT_EQ(message_of(reply), kPageConnected);
  EXPECT_GE(std::chrono::steady_clock::now() - started, read_time_out - 100ms);
  char byte;
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);  // closed without a reply
  EXPECT_TRUE(approval.ok());
}

TEST(AwaitBrowserApproval, DeadlineEvenWithASilentConnection) {
  Listener listener;
  UniqueFd silent = connect_to(listener.port);
  auto started = std::chrono::steady_clock::now();
  auto approval = await_browser_approval(std::move(listener.fd), kState, 1s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(approval.ok());
  EXPECT_EQ(approval.error().message, "timed out waiting for browser approval");
  EXPECT_LT(took, 3s);
}

// The window can open the waiting sign-in's link again and end the wait at once, even
// while a silent connection is being read; with no wait open, both say so and do nothing.
TEST(SignInWait, ReopensTheSameLinkAndCancelEndsTheWaitAtOnce) {
  SignInWait sign_in;
  std::vector<std::string> opened;
  auto opener = [&opened](const std::string& link) -> Result<void> {
    opened.push_back(link);
    return ok();
  };
  EXPECT_EQ(sign_in.reopen().value(), false);
  EXPECT_FALSE(sign_in.cancel());

  Listener listener;
  const int port = listener.port;
  auto cancel_fd = sign_in.begin("http://dash.test/devices/link?state=s", opener);
  ASSERT_TRUE(cancel_fd.ok());
  auto wait = std::async(std::launch::async, [&] {
    return await_browser_approval(std::move(listener.fd), kState, 60s, *cancel_fd);
  });
  EXPECT_EQ(sign_in.reopen().value(), true);
  EXPECT_EQ(opened, std::vector<std::string>{"http://dash.test/devices/link?state=s"});
  UniqueFd silent = connect_to(port);
  std::this_thread::sleep_for(200ms);  // the wait is now reading the silent connection
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(sign_in.cancel());
  auto approval = wait.get();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  ASSERT_FALSE(approval.ok());
  EXPECT_EQ(approval.error().message, kSignInCancelled);
  EXPECT_FALSE(sign_in.cancel());
  EXPECT_EQ(sign_in.reopen().value(), false);
  sign_in.finish();
  EXPECT_EQ(opened.size(), 1u);

  // A failing opener's text comes back to the caller.
  ASSERT_TRUE(
      sign_in.begin("l", [](const std::string&) -> Result<void> { return Error("no browser"); })
          .ok());
  auto failed = sign_in.reopen();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "could not open the browser: no browser");
  sign_in.finish();
}

TEST(ApprovalState, ThirtyTwoHexDigitsFreshEachTime) {
  const std::string a = make_approval_state();
  EXPECT_TRUE(std::regex_match(a, std::regex("^[0-9a-f]{32}$"))) << a;
  EXPECT_NE(a, make_approval_state());
}

}  // namespace
}  // namespace qvn::fleet
