/*
 * Checks owner_environment, which builds the environment for a run as another account from root's
 * own. The account's HOME, USER, LOGNAME, SHELL and a fixed PATH replace root's, locale and
 * desktop names pass, and variables holding a path pass only when they name something the account
 * owns. Temporary folders belong to the user running the test, so ownership is switched by
 * choosing the account's uid.
 */
#include "owner_environment.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "qvnimbrel/testing/files.hpp"

namespace qvn::cli {
namespace {

using testing::TempDir;

// Sorting lets the comparison ignore the order of the entries.
std::vector<std::string> sorted(std::vector<std::string> env) {
  std::sort(env.begin(), env.end());
  return env;
}

// The folders of a temporary directory belong to this test's user: the account is that user
// when `owns` is set, and some other uid otherwise.
OwnerAccount account(bool owns, const std::string& home) {
  // geteuid()+1 is a uid that owns none of the temporary files.
  return {owns ? ::geteuid() : ::geteuid() + 1, "u", "/bin/bash", home};
}

TEST(OwnerEnvironment, TheAccountsOwnVariablesAndAStandardPath) {
  // Root's own variables, preload, certificate and proxy settings are dropped, the API key and
  // test variables are kept, and the account's empty shell becomes /bin/sh.
  const auto env = owner_environment(
      {"HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/zsh", "PATH=/root/bin:/usr/bin",
       "ROOT_SECRET=s3cret", "LD_PRELOAD=/root/lib.so", "SSL_CERT_FILE=/root/ca.pem",
       "http_proxy=http://127.0.0.1:1", "QUORVEL_API_KEY=k", "QVNIMBREL_TEST_X=1"},
      {1234, "someone", "", "/home/someone"});
  EXPECT_EQ(sorted(env), sorted({"HOME=/home/someone", "USER=someone", "LOGNAME=someone",
                                 "SHELL=/bin/sh", "PATH=/usr/local/bin:/usr/bin:/bin",
                                 "QUORVEL_API_KEY=k", "QVNIMBREL_TEST_X=1"}));
}

TEST(OwnerEnvironment, NamesPassUnlessTheyHoldAPath) {
  // LC_TIME holds a path, so it is dropped, and of the two LANG entries only the first is kept.
  const auto env =
      owner_environment({"LANG=de_DE.UTF-8", "LC_ALL=C.UTF-8", "LC_TIME=/root/locale",
                         "LANGUAGE=de:en", "XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_TYPE=wayland",
                         "DESKTOP_SESSION=gnome", "KDE_FULL_SESSION=true", "DISPLAY=:0",
                         "GSETTINGS_BACKEND=keyfile", "NO_COLOR=1", "LANG=fr_FR.UTF-8"},
                        account(true, "/h"));
  for (const char* passed :
       {"LANG=de_DE.UTF-8", "LC_ALL=C.UTF-8", "LANGUAGE=de:en", "XDG_CURRENT_DESKTOP=GNOME",
        "XDG_SESSION_TYPE=wayland", "DESKTOP_SESSION=gnome", "KDE_FULL_SESSION=true", "DISPLAY=:0",
        "GSETTINGS_BACKEND=keyfile", "NO_COLOR=1"}) {
    EXPECT_EQ(std::count(env.begin(), env.end(), passed), 1) << passed;
  }
  EXPECT_EQ(std::count(env.begin(), env.end(), "LC_TIME=/root/locale"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "LANG=fr_FR.UTF-8"), 0) << "one LANG only";
}

TEST(OwnerEnvironment, PathsPassOnlyWhenTheyNameWhatTheAccountOwns) {
  TempDir tmp;
  const auto dir = tmp / "runtime";
  std::filesystem::create_directory(dir);
  std::filesystem::create_directory_symlink(dir, tmp / "link");
  testing::write_bytes(tmp / "xauth", "x");
  const std::string d = dir.string();
  // An owned folder, a link to it, a path that does not exist and a relative path, as well as an
  // owned file, a bare Wayland name and a bus socket inside the owned folder.
  const std::vector<std::string> given = {
      "XDG_RUNTIME_DIR=" + d,
      "XDG_CONFIG_HOME=" + d,
      "XDG_CACHE_HOME=" + (tmp / "link").string(),  // a link, even to an owned folder
      "XDG_DATA_HOME=" + (tmp / "missing").string(),
      "XDG_STATE_HOME=relative",
      "TMPDIR=" + d,
      "XAUTHORITY=" + (tmp / "xauth").string(),
      "WAYLAND_DISPLAY=wayland-0",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + d + "/bus,guid=abc",
  };
  // Kept: the owned folder under three names, the owned file, the bare Wayland name
  // (XDG_RUNTIME_DIR names an owned folder) and the bus; dropped: the link, the missing path and
  // the relative path.
  const std::vector<std::string> owned = {given[0], given[1], given[5],
                                          given[6], given[7], given[8]};
  const auto env = owner_environment(given, account(true, "/h"));
  for (const auto& entry : given) {
    const bool passes = std::find(owned.begin(), owned.end(), entry) != owned.end();
    EXPECT_EQ(std::count(env.begin(), env.end(), entry), passes ? 1 : 0) << entry;
  }
  // The same paths for another account: none of them is its own.
  const auto other = owner_environment(given, account(false, "/h"));
  // Five is the account's own HOME, USER, LOGNAME, SHELL and PATH, with nothing from the given
  // list.
  EXPECT_EQ(other.size(), 5u) << "only the account's own variables";
}

TEST(OwnerEnvironment, TheSessionBusPassesOnlyAsSocketPathsInOwnedFolders) {
  TempDir tmp;
  const std::string d = tmp.path().string();
  // A socket path passes when its folder is owned, even if the socket itself is absent, and every
  // entry of a list must pass; abstract, tcp, escaped, path-less and empty addresses are dropped.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"unix:path=" + d + "/bus", true},
      {"unix:path=" + d + "/bus;unix:path=" + d + "/bus2", true},
      {"unix:path=" + d + "/bus;unix:path=" + d + "/missing/bus", false},
      {"unix:abstract=/tmp/dbus-x", false},
      {"tcp:host=127.0.0.1,port=1", false},
      {"unix:path=" + d + "/b%75s", false},
      {"unix:guid=1", false},
      {"", false},
  };
  for (const auto& [address, passes] : cases) {
    const std::string entry = "DBUS_SESSION_BUS_ADDRESS=" + address;
    const auto env = owner_environment({entry}, account(true, "/h"));
    EXPECT_EQ(std::count(env.begin(), env.end(), entry), passes ? 1 : 0) << address;
  }
}

TEST(OwnerEnvironment, WaylandDisplayAsASocketOfTheAccountsOrANameInItsRuntimeFolder) {
  TempDir tmp;
  const auto socket_path = tmp / "wl";
  // Binding creates a socket file at tmp/wl, owned by the test's user.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string by_path = "WAYLAND_DISPLAY=" + socket_path.string();
  auto env = owner_environment({by_path}, account(true, "/h"));
  EXPECT_EQ(std::count(env.begin(), env.end(), by_path), 1);
  env = owner_environment({by_path}, account(false, "/h"));
  EXPECT_EQ(std::count(env.begin(), env.end(), by_path), 0);
  // A bare name is looked up in the runtime folder, which must pass itself.
  env = owner_environment({"WAYLAND_DISPLAY=wayland-0"}, account(true, "/h"));
  EXPECT_EQ(std::count(env.begin(), env.end(), "WAYLAND_DISPLAY=wayland-0"), 0);
  ::close(fd);
}

}  // namespace
}  // namespace qvn::cli
