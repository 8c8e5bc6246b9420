/*
 * Tests the device-revoke path: the error text for every outcome, how revoke_url joins a base URL
 * with any trailing slashes to "/fleet/devices/self", and that revoke_device reports unreachable
 * in two cases. The first is a key or URL that cannot be used, where no connection is opened; the
 * second is an engine that accepts but never answers. A Listener on a loopback port serves as the
 * engine and records whether anything connected.
 */
#include "qvnimbrel/fleet/revoke.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qvn::fleet {
namespace {

TEST(RevokeErrorTest, TextsOfEveryOutcome) {
  EXPECT_EQ(RevokeError::already_revoked().text(), "this device is already revoked");
  EXPECT_EQ(RevokeError::refused(403).text(), "the engine refused the revoke (HTTP 403)");
  EXPECT_EQ(RevokeError::unreachable("Timeout was reached").text(),
            "could not reach the engine: Timeout was reached");
  EXPECT_EQ(RevokeError::unreadable_reply("missing field `id`").text(),
            "the engine sent something this version cannot read: missing field `id`");
  EXPECT_EQ(DisconnectError::revoke_failed(RevokeError::refused(500)).text(),
            "the engine refused the revoke (HTTP 500) \xE2\x80\x94 this device is still enrolled "
            "and its credential still works");
  EXPECT_EQ(DisconnectError::local_removal_failed("Permission denied (os error 13)").text(),
            "the credential was revoked server-side but could not be removed locally: "
            "Permission denied (os error 13)");
}

TEST(RevokeUrlTest, TrailingSlashesAreRemovedOnce) {
  // Bases with zero, one or two trailing slashes must all give the same single-slash URL.
  for (const char* base : {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9//"}) {
    EXPECT_EQ(revoke_url(new_fleet_client(base, "k", kDisconnectTimeout)),
              "http://127.0.0.1:9/fleet/devices/self")
        << base;
  }
  EXPECT_EQ(revoke_url(new_fleet_client("https://e.test/api///", "k", kDisconnectTimeout)),
            "https://e.test/api/fleet/devices/self");
}

// A listening socket that never accepts: any connection attempt lands in its queue.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero from addr{}, so bind lets the kernel pick a free port, which getsockname
    // then reads back into port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~Listener() { ::close(fd); }
  bool was_contacted() const {
    // A connection waiting in the backlog means some client connected; accepting it also removes
    // it from the queue.
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
};

TEST(RevokeDeviceTest, UnusableKeyOrUrlIsUnreachableAndNothingIsSent) {
  Listener listener;
  const std::string base = "http://127.0.0.1:" + std::to_string(listener.port);
  // Newline, carriage return, DEL and an embedded NUL (kept by the length-3 constructor) are
  // control bytes that cannot go in a header value.
  for (const std::string& key : {std::string("k\nX-Injected: y"), std::string("k\r"),
                                 std::string("k\x7f"), std::string("k\0x", 3)}) {
    auto revoked = revoke_device(new_fleet_client(base, key, std::chrono::seconds(2)));
    ASSERT_FALSE(revoked.ok());
    EXPECT_EQ(revoked.error().kind, RevokeError::Kind::unreachable);
    EXPECT_EQ(revoked.error().text().rfind("could not reach the engine: ", 0), 0u);
  }
  auto bad_url = revoke_device(new_fleet_client("not a url", "k", std::chrono::seconds(2)));
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error().kind, RevokeError::Kind::unreachable);
  // Checked once after all five attempts: an empty queue shows none of them opened a connection.
  EXPECT_FALSE(listener.was_contacted());
}

TEST(RevokeDeviceTest, SilentEngineTimesOutAsUnreachable) {
  Listener listener;  // accepts at the kernel level, never answers
  auto revoked = revoke_device(new_fleet_client("http://127.0.0.1:" + std::to_string(listener.port),
                                                "key\twith-tab", std::chrono::milliseconds(300)));
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().kind, RevokeError::Kind::unreachable);
  EXPECT_TRUE(listener.was_contacted());
}

}  // namespace
}  // namespace qvn::fleet
