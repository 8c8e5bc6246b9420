/*
 * Drives open_owned_path over paths built in fresh private folders under /tmp, and checks that it
 * returns either an open descriptor or the exact error message it gives. A table of cases each
 * builds one path with one flaw: a folder or file others may write, a symbolic link on the way, a
 * missing entry, a ".." part, or a relative path. A root-only test checks that a folder owned by
 * another user is refused for root yet accepted for that user.
 */
#include "qvnimbrel/base/owned_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What a path must be for open_owned_path to hand it out: every name on the way, from "/",
// is this user's or root's and writable by no one else (a sticky folder on the way is
// fine), and none is a link. Each case spoils one thing in a private folder under /tmp.
TEST(OpenOwnedPath, OnlyAWayThatNoOneElseCanChange) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // the path to open, under the folder
    std::string error;                              // empty: opened; "{dir}" is the folder
  };
  // Makes the parent folders, writes a short file and then sets its mode with chmod, so the mode
  // is exactly the one asked for whatever the umask. It returns the path so that a case can use it
  // inline.
  const auto file = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "text";
    ::chmod(p.c_str(), mode);
    return p;
  };
  const std::vector<Case> cases = {
      {"plain file", [&](const fs::path& d) { return file(d / "a/f", 0644); }, ""},
      {"in a sticky folder anyone may write",
       [&](const fs::path& d) {
         fs::create_directories(d / "shared");
         ::chmod((d / "shared").c_str(), 01777);
         return file(d / "shared/f", 0600);
       },
       ""},
      {"in a folder anyone may write",
       [&](const fs::path& d) {
         fs::create_directories(d / "open");
         ::chmod((d / "open").c_str(), 0777);
         return file(d / "open/f", 0600);
       },
       "{dir}/open can be changed by other users (mode 0777)"},
      {"a file its group may write", [&](const fs::path& d) { return file(d / "f", 0664); },
       "{dir}/f can be changed by other users (mode 0664)"},
      {"a sticky folder as the entry itself",
       [&](const fs::path& d) {
         fs::create_directories(d / "shared");
         ::chmod((d / "shared").c_str(), 01777);
         return d / "shared";
       },
       "{dir}/shared can be changed by other users (mode 1777)"},
      {"through a linked folder",
       [&](const fs::path& d) {
         // The link itself is what is refused, though its target folder and the file in it are
         // both fine.
         file(d / "real/f", 0644);
         fs::create_directory_symlink(d / "real", d / "link");
         return d / "link/f";
       },
       "{dir}/link is a symbolic link"},
      {"a link as the entry",
       [&](const fs::path& d) {
         fs::create_symlink(file(d / "f", 0644), d / "g");
         return d / "g";
       },
       "{dir}/g is a symbolic link"},
      {"missing", [](const fs::path& d) { return d / "none"; },
       "{dir}/none: No such file or directory (os error 2)"},
      {"with ..", [&](const fs::path& d) { return d / "a/../f"; },
       "{dir}/a/../f is not a plain path"},
      {"relative", [](const fs::path&) { return fs::path("tmp/f"); },
       "tmp/f is not an absolute path"},
  };
  for (const Case& c : cases) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. The folder
    // it makes has mode 0700 and belongs to this user.
    char tmpl[] = "/tmp/qvn-owned-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path path = c.make(dir);
    // The way is checked against this process's own effective uid.
    auto held = qvn::open_owned_path(path, ::geteuid(), O_RDONLY);
    std::string error = c.error;
    // Only the first "{dir}" is replaced; 5 is its length.
    if (auto at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, dir.string());
    if (error.empty()) {
      ASSERT_TRUE(held.ok()) << c.name << ": " << held.error().message;
      EXPECT_TRUE(held->fd.valid()) << c.name;
    } else {
      ASSERT_FALSE(held.ok()) << c.name;
      EXPECT_EQ(held.error().message, error) << c.name;
    }
    fs::remove_all(dir);
  }
}

TEST(OpenOwnedPath, AnotherUsersEntryOnTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  char tmpl[] = "/tmp/qvn-owned-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "theirs");
  std::ofstream(dir / "theirs/f") << "text";
  // Only the folder is given away and the file inside stays root's, so the refusal names the
  // folder, with the owner's uid rather than a mode.
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 4242, 4242), 0);
  auto held = qvn::open_owned_path(dir / "theirs/f", 0, O_RDONLY);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message, (dir / "theirs").string() + " can be changed by uid 4242");
  // The same way is fine for its owner.
  ASSERT_EQ(::chown((dir / "theirs/f").c_str(), 4242, 4242), 0);
  EXPECT_TRUE(qvn::open_owned_path(dir / "theirs/f", 4242, O_RDONLY).ok());
  fs::remove_all(dir);
}

}  // namespace
