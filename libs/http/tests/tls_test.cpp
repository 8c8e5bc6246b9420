/*
 * Runs fetch over TLS against a loopback server whose certificate the "trusted" throw-away CA
 * signed, while a second "stranger" CA, signed by nothing the server uses, stands for a wrong
 * trust anchor. Each case builds a fresh fixture, so a new directory of PEM files, two CAs and a
 * listening HTTPS server come up before it and go away after it. The cases check trust named on
 * the request, trust taken from SSL_CERT_FILE, and redirects from plain HTTP to HTTPS, both to an
 * in-memory body and into a download file.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "memory_file.hpp"
#include "qvnimbrel/http/client.hpp"
#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/http_server.hpp"
#include "test_ca.hpp"

namespace qvn::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::MemoryFile;
using testing::read_all;
using testing::reply_text;
using testing::Script;
using testing::TestCa;
using ScopedEnv = qvn::testing::ScopedEnv;

class TlsTest : public ::testing::Test {
 protected:
  // Member order matters: dir_, then made_ (which creates the directory), then the CAs that write
  // into it, then the server that uses trusted_'s context.
  TlsTest()
      // One directory per process: the cases run in parallel processes and must not
      // overwrite each other's CA files.
      : dir_(std::filesystem::path(::testing::TempDir()) /
             ("http-tls-" + std::to_string(::getpid()))),
        made_(std::filesystem::create_directories(dir_) || true),
        trusted_(dir_, "trusted"),
        stranger_(dir_, "stranger"),
        server_(
            [](const std::string&) {
              // Every request, whatever its path, is answered at once with 200 and "secure".
              return Script{0ms, reply_text(200, "secure")};
            },
            trusted_.server_context()) {}

  // Only the URL is set; trust stays at the request's default so each case chooses it.
  Request request_to_server() const {
    Request request;
    request.url = server_.url();
    return request;
  }

  std::filesystem::path dir_;
  bool made_;
  TestCa trusted_;
  TestCa stranger_;
  LoopbackServer server_;
};

// One server, two trust files: the trusted CA lets the body through, the stranger's CA makes the
// handshake fail as a transport failure.
TEST_F(TlsTest, TrustsTheCallersCa) {
  Request request = request_to_server();
  request.trust.ca_file = trusted_.ca_file();
  Outcome outcome = fetch(request);
  ASSERT_TRUE(outcome.ok()) << outcome.failure().sentence;
  EXPECT_EQ(outcome.reply().body, "secure");

  request.trust.ca_file = stranger_.ca_file();
  Outcome refused = fetch(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, FailureKind::transport);
}

// No ca_file is set on these requests, so SSL_CERT_FILE alone decides trust; each ScopedEnv holds
// the variable only for its own block.
TEST_F(TlsTest, SslCertFileReplacesTheSystemTrust) {
  {
    ScopedEnv env("SSL_CERT_FILE", trusted_.ca_file());
    Outcome outcome = fetch(request_to_server());
    ASSERT_TRUE(outcome.ok()) << outcome.failure().sentence;
    EXPECT_EQ(outcome.reply().body, "secure");
  }
  {
    ScopedEnv env("SSL_CERT_FILE", stranger_.ca_file());
    Outcome outcome = fetch(request_to_server());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure().kind, FailureKind::transport);
  }
}

TEST_F(TlsTest, AllowedRedirectsReachHttps) {
  // The plain server answers every request with an absolute redirect to the HTTPS server's /moved.
  LoopbackServer plain([this](const std::string&) {
    return Script{0ms, reply_text(302, "", "Location: " + server_.url("/moved") + "\r\n")};
  });
  Request request;
  request.url = plain.url();
  request.max_redirects = 2;
  request.trust.ca_file = trusted_.ca_file();
  Outcome outcome = fetch(request);
  ASSERT_TRUE(outcome.ok()) << outcome.failure().sentence;
  EXPECT_EQ(outcome.reply().status, 200);
  EXPECT_EQ(outcome.reply().body, "secure");
  // The HTTPS server saw exactly one request, whose request line begins "GET /moved ".
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].rfind("GET /moved ", 0), 0u);
}

// Release downloads commonly redirect: a caller that reads only 2xx bodies still reaches the
// final reply through absolute and relative redirects, in memory and into a download.
TEST_F(TlsTest, RedirectsAreStepsToTheWantedBody) {
  LoopbackServer chain(
      [](const std::string& request) {
        // /start gets a relative redirect to /final; every other path gets the final 200 body.
        if (request.rfind("GET /start ", 0) == 0) {
          return Script{0ms, reply_text(302, "redirect body", "Location: /final\r\n")};
        }
        return Script{0ms, reply_text(200, "final body")};
      },
      trusted_.server_context());
  LoopbackServer plain([&chain](const std::string&) {
    return Script{0ms, reply_text(302, "", "Location: " + chain.url("/start") + "\r\n")};
  });
  // Two rounds with a fresh MemoryFile each: the body goes to memory in one and into the file in
  // the other, never both.
  for (bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "download" : "in memory");
    MemoryFile file;
    Request request;
    request.url = plain.url();
    request.max_redirects = 3;
    request.trust.ca_file = trusted_.ca_file();
    // Only 2xx bodies are wanted, so "redirect body" from the 302 is never kept in memory or
    // written to the file.
    request.wants_body = [](long status) { return status >= 200 && status <= 299; };
    if (to_file) request.download = Download{file.fd, 1000, 0, 0s, nullptr};
    Outcome outcome = fetch(request);
    ASSERT_TRUE(outcome.ok()) << outcome.failure().sentence;
    EXPECT_EQ(outcome.reply().status, 200);
    EXPECT_EQ(outcome.reply().body_end, BodyEnd::complete) << outcome.reply().problem;
    EXPECT_EQ(outcome.reply().body, to_file ? "" : "final body");
    EXPECT_EQ(read_all(file.fd), to_file ? "final body" : "");
  }

  // Past the redirect limit the redirect itself is the final reply.
  Request limited;
  limited.url = plain.url();
  // One redirect: plain to /start is taken, then /start's 302 would be the second hop, so that 302
  // is the reply and its unwanted body is skipped.
  limited.max_redirects = 1;
  limited.trust.ca_file = trusted_.ca_file();
  limited.wants_body = [](long status) { return status >= 200 && status <= 299; };
  Outcome outcome = fetch(limited);
  ASSERT_TRUE(outcome.ok()) << outcome.failure().sentence;
  EXPECT_EQ(outcome.reply().status, 302);
  EXPECT_EQ(outcome.reply().body_end, BodyEnd::skipped);
}

}  // namespace
}  // namespace qvn::http
