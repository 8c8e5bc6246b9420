/*
 * Tests how the owner of a TCP socket is found. find_socket_owner and find_listener_owner are fed
 * tables in the format of the kernel's TCP tables and must return the uid column of the matching
 * line, or nothing. Real loopback connections then check peer_is_own_user and probe_of_connection
 * against the running kernel. The table tests build their endpoints with the endpoint helper and
 * are skipped on big-endian machines, since the tables encode addresses as a little-endian kernel
 * writes them. The probe test needs root to listen and accept as another user.
 */
#include "qvnimbrel/base/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>

#include <gtest/gtest.h>

#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/testing/loopback.hpp"
#include "qvnimbrel/testing/other_user.hpp"

namespace qvn {
namespace {

// Turns an address literal and a port into a TcpEndpoint, trying IPv4 first and falling back to
// IPv6. A literal that neither family parses fails the test through the EXPECT, and the result of
// endpoint_of is unwrapped with value().
TcpEndpoint endpoint(const char* address, std::uint16_t port) {
  // Zeroed so that the fields not set here, such as the IPv6 flow and scope ids, are zero.
  sockaddr_storage storage{};
  // The family and port are set only after the IPv4 parse succeeds; otherwise the same storage is
  // read as sockaddr_in6.
  if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    EXPECT_EQ(inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
  }
  return endpoint_of(storage).value();
}

// Tables as the kernel of a little-endian machine writes them: each 32-bit word of an
// address as a number, so 127.0.0.1 is 0100007F. The listener is 127.0.0.1:41922 (A3C2).
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:A3C2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "4242 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:A3C2 0100007F:D432 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "4243 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:A3C2 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "4244 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:D432 0100007F:A3C2 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "4245 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:D436 0100007F:A3C2 01\n"
    "   5: 0100007F:D437 0100007F:A3C2 01 00000000:00000000 00:00000000 00000000  x1000       0\n"
    "   6: 0100007G:D438 0100007F:A3C2 01 00000000:00000000 00:00000000 00000000  1000        0\n"
    "   7: 0100007F:D4381 0100007F:A3C2 01 00000000:00000000 00:00000000 00000000  1000       0\n"
    "   8: 0100007F-D438 0100007F:A3C2 01 00000000:00000000 00:00000000 00000000  1000        0\n"
    "   9: 0100007F:D438 0100007F:A3C2 01 00000000:00000000 00:00000000 00000000  1002        0\n"
    "garbage\n"
    "\n"
    "  10: 0100007F:D439 0100007F:A3C2 01 00000000:00000000 00:00000000 00000000  1003        0";

// Rows 0 and 2 hold IPv4-mapped addresses. Row 2's uid is 4294967296, one past the largest 32-bit
// value, so that row yields no owner.
const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:A3C2 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 5000 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:D434 00000000000000000000000001000000:A3C2 01 "
    "00000000:00000000 00:00000000 00000000  1004        0 5001 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0000000000000000FFFF00000100007F:D435 0000000000000000FFFF00000100007F:A3C2 01 "
    "00000000:00000000 00:00000000 00000000  4294967296        0 5002\n";

TEST(FindSocketOwner, Table) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
  const TcpEndpoint listener = endpoint("127.0.0.1", 0xA3C2);
  struct Case {
    const char* name;
    const char* table;
    TcpEndpoint local;
    TcpEndpoint remote;
    std::optional<uid_t> owner;
  };
  // Each case names the local and remote ends to look for. In kTcp, row 2 matches the first case
  // and row 3 the second. Rows 6 to 8 share port D438 with row 9, but each spoils its local field:
  // a G in the address, a fifth port digit, or a dash for the colon. So only row 9's uid 1002 is
  // returned.
  const Case cases[] = {
      {"IPv4 peer", kTcp, endpoint("127.0.0.1", 0xD431), listener, 1000},
      // Line 1 is this side's accepted end of the same connection, ends swapped.
      {"another user", kTcp, endpoint("127.0.0.1", 0xD432), listener, 1001},
      {"not found", kTcp, endpoint("127.0.0.1", 0xD4FF), listener, std::nullopt},
      {"other remote port", kTcp, endpoint("127.0.0.1", 0xD431), endpoint("127.0.0.1", 0xA3C3),
       std::nullopt},
      {"other address", kTcp, endpoint("127.0.0.2", 0xD431), listener, std::nullopt},
      {"line without a uid column", kTcp, endpoint("127.0.0.1", 0xD436), listener, std::nullopt},
      {"uid not a number", kTcp, endpoint("127.0.0.1", 0xD437), listener, std::nullopt},
      {"malformed lines skipped", kTcp, endpoint("127.0.0.1", 0xD438), listener, 1002},
      {"after garbage and a blank line, no final newline", kTcp, endpoint("127.0.0.1", 0xD439),
       listener, 1003},
      {"IPv4-mapped peer in the IPv6 table", kTcp6, endpoint("127.0.0.1", 0xD433), listener, 1000},
      {"IPv4-mapped written as IPv6", kTcp6, endpoint("::ffff:127.0.0.1", 0xD433), listener, 1000},
      {"IPv6 peer", kTcp6, endpoint("::1", 0xD434), endpoint("::1", 0xA3C2), 1004},
      {"IPv6 loopback is not IPv4 loopback", kTcp6, endpoint("::1", 0xD434), listener,
       std::nullopt},
      {"uid out of range", kTcp6, endpoint("127.0.0.1", 0xD435), listener, std::nullopt},
      {"IPv4 peer not in the IPv6 table", kTcp6, endpoint("127.0.0.1", 0xD431), listener,
       std::nullopt},
      {"empty table", "", endpoint("127.0.0.1", 0xD431), listener, std::nullopt},
  };
  // Cases with no match, a short row, a bad uid or an empty table all expect std::nullopt, not a
  // zero uid.
  for (const Case& c : cases) {
    EXPECT_EQ(find_socket_owner(c.table, c.local, c.remote), c.owner) << c.name;
  }
}

// Listening lines: 127.0.0.1:41922 (uid 1000), 0.0.0.0:41923 (1001), the same port on
// 127.0.0.2 (1002), :: port 41924 (1003), and a connection (not listening) on 41925 (1004).
const char* const kListeners =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
    "   0: 0100007F:A3C2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000\n"
    "   1: 00000000:A3C3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001\n"
    "   2: 0200007F:A3C3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002\n"
    "   3: 0100007F:A3C5 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1004\n";
// One listener on the IPv6 unspecified address, which the cases expect to cover both IPv4 and IPv6
// callers on its port.
const char* const kListeners6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid\n"
    "   0: 00000000000000000000000000000000:A3C4 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1003\n";

TEST(FindListenerOwner, Table) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
  struct Case {
    const char* name;
    const char* table;
    TcpEndpoint local;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"on the address", kListeners, endpoint("127.0.0.1", 0xA3C2), 1000},
      {"the address wins over the unspecified one", kListeners, endpoint("127.0.0.2", 0xA3C3),
       1002},
      {"on the unspecified address", kListeners, endpoint("127.0.0.1", 0xA3C3), 1001},
      {"other port", kListeners, endpoint("127.0.0.1", 0xA3C6), std::nullopt},
      {"a connection is no listener", kListeners, endpoint("127.0.0.1", 0xA3C5), std::nullopt},
      {"IPv6 unspecified takes IPv4", kListeners6, endpoint("127.0.0.1", 0xA3C4), 1003},
      {"IPv6 unspecified takes IPv6", kListeners6, endpoint("::1", 0xA3C4), 1003},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_listener_owner(c.table, c.local), c.owner) << c.name;
  }
}

// Accepts the next queued connection, ignoring the peer's address. A failed accept gives a
// UniqueFd holding -1, which the callers check with valid().
UniqueFd accept_one(int listener) {
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A connection from this process, over an IPv4 socket and over an IPv6 socket to the
// IPv4-mapped address, is found in the kernel's tables as this user's.
TEST(PeerIsOwnUser, ConnectionsFromThisProcess) {
  testing::LoopbackListener listener;
  UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(listener.port));
  ASSERT_EQ(::connect(v4.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  UniqueFd accepted = accept_one(listener.fd.get());
  ASSERT_TRUE(accepted.valid());
  EXPECT_TRUE(peer_is_own_user(accepted.get()));
  // A descriptor of -1 yields false.
  EXPECT_FALSE(peer_is_own_user(-1));

  UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Skipped only after the IPv4 half has already run its checks.
  if (!v6.valid()) GTEST_SKIP() << "no IPv6 sockets here";
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  // Same listener port, already in network order.
  mapped.sin6_port = to.sin_port;
  ASSERT_EQ(::connect(v6.get(), reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  UniqueFd accepted_mapped = accept_one(listener.fd.get());
  ASSERT_TRUE(accepted_mapped.valid());
  EXPECT_TRUE(peer_is_own_user(accepted_mapped.get()));
}

// A probe's peer is the socket the listening process accepted for it; one that the process
// accepted and closed at once (a server that answers nothing) or has not accepted yet keeps
// no user of its own on some kernels, and the listener's user is read instead. Needs root to
// listen as another user.
TEST(ProbeOfConnection, FindsTheListenersUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  UniqueFd listener(testing::socket_of_other_user(AF_INET, SOCK_STREAM | SOCK_CLOEXEC));
  ASSERT_TRUE(listener.valid());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  // bind used port 0 from the zeroed address, so the kernel picked one; getsockname reads it back
  // into at for the probes to connect to.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &size), 0);
  // Closed first, while the queue is empty, so that the one accepted is this probe's.
  for (const bool accepted_and_closed : {true, false}) {
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    if (accepted_and_closed) {
      // The accept and close happen while acting as the other user.
      testing::AsOtherUser other;
      UniqueFd accepted = accept_one(listener.get());
      ASSERT_TRUE(accepted.valid());
      accepted.reset();
      // A ten-second receive limit keeps recv from hanging the test if the close never reaches the
      // probe.
      timeval timeout{10, 0};
      ::setsockopt(probe.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char byte;
      EXPECT_EQ(::recv(probe.get(), &byte, 1, 0), 0);  // its end is seen here
    }
    // Both rounds must name the other user as the listener's owner: once after the accepted end is
    // gone, and once before anything is accepted.
    const PortProbe found = probe_of_connection(probe.get());
    EXPECT_TRUE(found.listening);
    EXPECT_EQ(found.owner, std::optional<uid_t>(testing::kOtherUid)) << accepted_and_closed;
    EXPECT_TRUE(found.foreign());
    EXPECT_FALSE(found.own_user());
  }
}

}  // namespace
}  // namespace qvn
