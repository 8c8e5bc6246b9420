#include "qvnimbrel/base/own_user.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvnimbrel/base/socket_owner.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "qvnimbrel/testing/loopback.hpp"
#include "qvnimbrel/testing/thread_limit.hpp"

namespace qvn {
namespace {

constexpr uid_t kUser = 4242;
constexpr uid_t kThirdUser = 4343;
// Exit status of a child that could not make a user namespace.
constexpr int kNoNamespace = 3;

// Leaves root for kUser, then enters a user namespace that maps nobody (unshare -U alone):
// there this process's own id, root's and every other user's read as the overflow id.
void enter_unmapped_namespace() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
    testing::fail_child("could not leave root");
  }
  if (::unshare(CLONE_NEWUSER) != 0) ::_exit(kNoNamespace);
}

// Exits 0 when, in a namespace that maps nobody, neither a folder of a third user's nor
// root's listener is taken for this user's, though both read as this process's own id.
[[noreturn]] void tell_unmapped_owners(const char* folder, int port) {
  enter_unmapped_namespace();
  if (::geteuid() != overflow_uid()) testing::fail_child("the namespace maps this user");
  struct stat st {};
  if (::stat(folder, &st) != 0 || st.st_uid != ::geteuid()) {
    testing::fail_child("the third user's folder does not read as this process's id");
  }
  if (is_own_user(st.st_uid)) testing::fail_child("the third user's folder passed for own");
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    testing::fail_child("could not connect to root's listener");
  }
  const PortProbe found = probe_of_connection(probe.get());
  if (!found.owner || *found.owner != overflow_uid()) {
    testing::fail_child("root's listener does not read as the overflow id");
  }
  if (found.own_user() || !found.foreign()) testing::fail_child("root's listener passed for own");
  if (peer_is_own_user(probe.get())) testing::fail_child("root's connection passed for own");
  ::_exit(0);
}

TEST(OwnUserDeathTest, AnOwnerTheNamespaceDoesNotMapIsNeverThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const pid_t tried = ::fork();
  if (tried == 0) {
    enter_unmapped_namespace();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tried, &status, 0), tried);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "no user namespace can be made here";
  }
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = (dir.path() / "theirs").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 01777), 0);
  ASSERT_EQ(::chown(folder.c_str(), kThirdUser, kThirdUser), 0);
  testing::LoopbackListener listener;
  EXPECT_EXIT(tell_unmapped_owners(folder.c_str(), listener.port), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
}  // namespace qvn
