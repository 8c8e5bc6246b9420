/*
 * Tests strict decoding of the identity and device-list replies: required fields, exact types and
 * duplicate keys each cause rejection. They also test choosing this device from the list, and a
 * sign-out against a one-request loopback server. In the cases shown, a device is picked only when
 * exactly one entry has a non-null end_user_id. The sign-out test edits config.json while the
 * DELETE is in flight to show that a key saved meanwhile survives.
 */
#include "qvnimbrel/fleet/device.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "qvnimbrel/testing/loopback.hpp"

namespace qvn::fleet {
namespace {

// The documented filter lets this module's lines through and a bare default does not.
TEST(PickThisDevice, WarningLogsUnderTheProgramsPrefix) {
  // Both devices carry an end_user_id, so none is picked and one warning is expected.
  auto devices = decode_device_list(
      R"({"devices":[{"id":"1","end_user_id":"a"},{"id":"2","end_user_id":"b"}]})");
  ASSERT_TRUE(devices.ok());
  std::vector<std::string> lines;
  // The filter and line sink are restored afterwards so later tests log normally.
  // "off,qvnimbrel=debug" passes only lines whose target starts with the program's prefix.
  const std::string before = log::filter();
  ASSERT_TRUE(log::set_filter("off,qvnimbrel=debug"));
  log::set_line_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  EXPECT_FALSE(pick_this_device(*devices).has_value());
  log::set_line_sink({});
  log::set_filter(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("qvnimbrel::fleet"), std::string::npos) << lines[0];
}

TEST(DecodeIdentity, StrictReading) {
  auto full = decode_identity(
      R"({"device_id":"d1","device_name":"laptop","organization_id":"o1",)"
      R"("organization_name":"Org","identity_verified":false,"account_email":"a@b.test",)"
      R"("account_name":"Ann","attribution_label":"ann","extra":{"x":1}})");
  ASSERT_TRUE(full.ok()) << full.error().message;
  // identity_verified is written as "linked", and the unknown "extra" key is dropped.
  EXPECT_EQ(*write_json(identity_view(*full)),
            R"({"device_id":"d1","device_name":"laptop","organization_id":"o1",)"
            R"("organization_name":"Org","linked":false,"account_email":"a@b.test",)"
            R"("account_name":"Ann","attribution_label":"ann"})");
  auto minimal = decode_identity(
      R"({"device_id":"d1","organization_id":"o1","identity_verified":true,"device_name":null})");
  ASSERT_TRUE(minimal.ok());
  // Absent or null optional fields are all written as JSON null.
  EXPECT_EQ(*write_json(identity_view(*minimal)),
            R"({"device_id":"d1","device_name":null,"organization_id":"o1",)"
            R"("organization_name":null,"linked":true,"account_email":null,"account_name":null,)"
            R"("attribution_label":null})");
  // The bad bodies in order: organization_id missing, identity_verified a string,
  // identity_verified null, account_name a number, a duplicated key, a non-object, and text that
  // is not JSON.
  const std::string bad[] = {
      R"({"device_id":"d1","identity_verified":true})",
      R"({"device_id":"d1","organization_id":"o1","identity_verified":"true"})",
      R"({"device_id":"d1","organization_id":"o1","identity_verified":null})",
      R"({"device_id":"d1","organization_id":"o1","identity_verified":true,"account_name":5})",
      R"({"device_id":"d1","device_id":"d2","organization_id":"o1","identity_verified":true})",
      R"([])",
      "not json",
  };
  for (const std::string& body : bad) EXPECT_FALSE(decode_identity(body).ok()) << body;
}

TEST(DeviceList, DecodingAndPicking) {
  struct Case {
    std::string body;
    std::optional<std::string> picked;  // compact JSON of the view, or none
  };
  // The first case picks the only entry with an end_user_id, and its attribution_label comes from
  // that id. An empty end_user_id still counts as present.
  const Case cases[] = {
      {R"({"devices":[{"id":"1","name":"other"},)"
       R"({"id":"2","name":"mine","platform":"linux","end_user_id":"alice",)"
       R"("last_seen_at":"2025-03-04T09:05:07Z"}]})",
       R"({"name":"mine","platform":"linux","last_seen_at":"2025-03-04T09:05:07Z",)"
       R"("attribution_label":"alice"})"},
      {R"({"devices":[{"id":"2","end_user_id":""}]})",
       R"({"name":null,"platform":null,"last_seen_at":null,"attribution_label":""})"},
      {R"({"devices":[{"id":"1","end_user_id":"a"},{"id":"2","end_user_id":"b"}]})", {}},
      {R"({"devices":[{"id":"1"},{"id":"2","end_user_id":null}]})", {}},
      {R"({"devices":[]})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    auto devices = decode_device_list(c.body);
    ASSERT_TRUE(devices.ok()) << c.body;
    auto view = pick_this_device(*devices);
    EXPECT_EQ(view ? std::optional<std::string>(*write_json(*view)) : std::nullopt, c.picked);
  }
  // Rejected bodies: an entry with no id, devices as an object, a numeric id, a duplicated id, and
  // HTML.
  for (const std::string& body :
       {std::string(R"({"devices":[{"name":"no id","end_user_id":"a"}]})"),
        std::string(R"({"devices":{}})"), std::string(R"({"devices":[{"id":1}]})"),
        std::string(R"({"devices":[{"id":"1","id":"2"}]})"), std::string("<html>")}) {
    EXPECT_FALSE(decode_device_list(body).ok()) << body;
  }
}

// A loopback Engine that answers one request with `status`, running `before_answer` first
// (while the revoke is in flight), and keeps the request's head.
class OneRequestEngine {
 public:
  OneRequestEngine() = default;
  ~OneRequestEngine() { finish(); }
  OneRequestEngine(const OneRequestEngine&) = delete;
  OneRequestEngine& operator=(const OneRequestEngine&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

  void serve(int status, std::function<void()> before_answer) {
    // The thread captures this, so the engine must outlive it; the destructor's finish() joins the
    // thread first.
    server_ = std::thread([this, status, before_answer = std::move(before_answer)] {
      UniqueFd connection(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;
      // A 5-second receive limit keeps a client that never finishes its head from hanging the
      // server thread.
      const timeval limit{5, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[4096];
      ssize_t n;
      // Reads only up to the blank line that ends the head, stopping early on close or error; any
      // body is left unread.
      while (head_.find("\r\n\r\n") == std::string::npos &&
             (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0) {
        head_.append(buffer, static_cast<std::size_t>(n));
      }
      // Runs after the request has arrived but before the reply, so the test can change
      // config.json while the revoke is still waiting.
      before_answer();
      // A zero Content-Length and Connection: close tell the client that nothing more follows.
      const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }

  // Stops waiting for a request and gives the head of the one served (empty when none).
  std::string finish() {
    if (server_.joinable()) {
      ::shutdown(listener_.fd.get(), SHUT_RDWR);
      server_.join();
    }
    // head_ is written only by the server thread, and join orders those writes before this read.
    return head_;
  }

 private:
  testing::LoopbackListener listener_;
  std::string head_;
  std::thread server_;
};

// Sign-out revokes the key it read, then removes it locally only while config.json still
// holds that key: one saved meanwhile (the device connected again) is a working credential.
TEST(SignOut, RemovesOnlyTheKeyItRevoked) {
  testing::TempDir home;
  // HOME points at a fresh directory so sign_out finds the test's config.json. The two variables
  // are unset so the caller's environment plays no part.
  testing::ScopedEnv env("HOME", home.path().string());
  env.unset("QUORVEL_API_KEY");
  env.unset("QUORVEL_BASE_URL");
  const auto config = home / ".quorvel/config.json";
  struct Case {
    int status;                 // the Engine's answer to the revoke
    bool saved_meanwhile;       // K2 is saved while the revoke is in flight
    std::string remaining_key;  // the api_key left in config.json ("" for none)
  };
  // Both 204 and 401 count as a finished sign-out. K2, when saved during the revoke, must be left
  // in place, while K1 is always removed.
  const Case cases[] = {{204, false, ""}, {401, false, ""}, {204, true, "K2"}, {401, true, "K2"}};
  for (const Case& c : cases) {
    OneRequestEngine engine;
    const std::string url = engine.url();
    const auto saved = [&](const std::string& key) {
      return R"({"base_url":")" + url + R"(","api_key":")" + key +
             R"(","dashboard_url":"http://dash.test"})";
    };
    testing::write_bytes(config, saved("K1"));
    engine.serve(c.status, [&] {
      if (c.saved_meanwhile) testing::write_bytes(config, saved("K2"));
    });
    // sign_out reads K1 before revoking, so the head must carry K1 even when K2 was written
    // meanwhile.
    auto result = sign_out(home.path());
    const std::string head = engine.finish();
    ASSERT_TRUE(result.ok()) << c.status << " " << result.error().message;
    // A successful sign-out returns a JSON null value.
    EXPECT_TRUE(result->is_null());
    // rfind with position 0 returns 0 only when the head starts with the DELETE request line.
    EXPECT_EQ(head.rfind("DELETE /fleet/devices/self ", 0), 0u) << head;
    EXPECT_NE(head.find("X-API-Key: K1\r\n"), std::string::npos) << head;
    const config::Config left = config::load_config(config);
    EXPECT_EQ(left.api_key.value_or(""), c.remaining_key) << c.status << " " << c.saved_meanwhile;
    // base_url and dashboard_url stay in every case; only the key is removed.
    EXPECT_EQ(left.base_url, url);
    EXPECT_EQ(left.dashboard_url, "http://dash.test");
  }
}

}  // namespace
}  // namespace qvn::fleet
