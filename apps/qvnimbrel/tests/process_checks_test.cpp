#include "process_checks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "socket_address.hpp"

namespace qvn::cli {
namespace {

TEST(PidFile, ParsesTrimmedUnsignedDecimalWithOptionalPlus) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"4242", 4242},
      {"+4242\n", 4242},
      {"  17 \t", 17},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_pid_text(text), want) << text;
}

TEST(PidFile, OnlyIdsNamingOneProcessAreSignalled) {
  const std::uint32_t max = 4194304;
  EXPECT_FALSE(is_single_process_id(0, max));
  EXPECT_FALSE(is_single_process_id(1, max));
  EXPECT_FALSE(is_single_process_id(4294967295u, max));
  EXPECT_FALSE(is_single_process_id(max + 1, max));
  EXPECT_TRUE(is_single_process_id(2, max));
  EXPECT_TRUE(is_single_process_id(max, max));
  // The refusal holds inside send_sigterm too. Only a harmless out-of-range id is sent
  // here: 0 or 4294967295 would, were the guard ever lost, signal our process group or
  // every process on the machine.
  EXPECT_FALSE(send_sigterm(system_pid_max() + 1));
}

TEST(PidFile, IdentityCheckRefusesOtherPrograms) {
  // This test program is ours but not `qvnimbrel proxy`.
  EXPECT_FALSE(is_own_agent_proxy(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(is_own_agent_proxy(1));
}

TEST(SocketAddressText, LoopbackAddresses) {
  for (const char* text : {"127.0.0.1:1", "127.255.0.9:1", "[::1]:1", "[::ffff:127.0.0.2]:1"}) {
    EXPECT_TRUE(SocketAddress::parse(text)->is_loopback()) << text;
  }
  for (const char* text :
       {"0.0.0.0:1", "10.0.0.1:1", "[::]:1", "[::ffff:10.0.0.1]:1", "[fe80::1]:1", "128.0.0.1:1"}) {
    EXPECT_FALSE(SocketAddress::parse(text)->is_loopback()) << text;
  }
}

// A listening socket of this process is found among its descriptors; a bound socket that does
// not listen, a closed one, and another process's listener (init's, if any) are not.
TEST(ProcessListens, FindsOnlyTheProcesssOwnListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::uint16_t port = ntohs(at.sin_port);
  EXPECT_FALSE(process_listens_on(::getpid(), port)) << "bound, not listening";
  EXPECT_TRUE(own_processes_listening_on(port).empty());
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(process_listens_on(::getpid(), port));
  EXPECT_FALSE(process_listens_on(::getppid(), port)) << "another process";
  // Found among all of this user's processes, and named.
  EXPECT_EQ(own_processes_listening_on(port), std::vector<pid_t>{::getpid()});
  EXPECT_EQ(process_name(::getpid()), "qvnimbrel_cli_t");  // the first 15 bytes of the name
  EXPECT_EQ(process_name(0), "");
  ::close(fd);
  EXPECT_FALSE(process_listens_on(::getpid(), port)) << "closed";
  EXPECT_TRUE(own_processes_listening_on(port).empty());
}

TEST(SocketAddressText, ParsesNumericAddressesOnly) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"127.0.0.1:8080", "127.0.0.1:8080"}, {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:65535", "[::1]:65535"},       {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
      {"127.0.0.1:000080", "127.0.0.1:80"},
  };
  for (const auto& [in, out] : good) {
    auto a = SocketAddress::parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->text(), out);
  }
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:+80", "::1:80",
                          "[::1]", "[::1]80", "1.2.3:80", "[127.0.0.1]:80"}) {
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
  }
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> ports = {
      {"0", 0},
      {"+80", 80},
      {"000080", 80},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"8 0", std::nullopt},
  };
  for (const auto& [text, want] : ports) EXPECT_EQ(parse_port(text), want) << text;
  EXPECT_EQ(SocketAddress::parse("0.0.0.0:9")->connect_target().text(), "127.0.0.1:9");
  EXPECT_EQ(SocketAddress::parse("[::]:9")->connect_target().text(), "[::1]:9");
}

}  // namespace
}  // namespace qvn::cli
