/*
 * Tests the login autostart entry. autostart_entry_path works out where the .desktop file goes
 * from a list of environment entries, and desktop_exec_value quotes a program path for the Exec
 * key. LoginAutostart writes, detects and removes the entry using the process's real environment;
 * it names the AppImage when APPDIR holds the running program, and this executable otherwise. The
 * test changes the process umask and its XDG_CONFIG_HOME, APPIMAGE and APPDIR variables, and it
 * leaves the umask and XDG_CONFIG_HOME changed.
 */
#include "qvnimbrel/desktop/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "protection_fakes.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::desktop {
namespace {

using testing::TempHome;

// XDG_CONFIG_HOME counts only when it is absolute; a relative or empty value falls back to
// HOME/.config.
TEST(AutostartEntry, PathFollowsAnAbsoluteXdgConfigHomeOnly) {
  EXPECT_EQ(autostart_entry_path({"HOME=/h", "XDG_CONFIG_HOME=/x"}),
            "/x/autostart/qvnimbrel-shell.desktop");
  EXPECT_EQ(autostart_entry_path({"HOME=/h", "XDG_CONFIG_HOME=rel"}),
            "/h/.config/autostart/qvnimbrel-shell.desktop");
  EXPECT_EQ(autostart_entry_path({"HOME=/h", "XDG_CONFIG_HOME="}),
            "/h/.config/autostart/qvnimbrel-shell.desktop");
}

TEST(AutostartEntry, ExecQuotesAndEscapesForAKeyFile) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // The path is wrapped in double quotes, and % is doubled. $, ", ` and backslash each get a
  // backslash, and the key-file format then doubles that backslash, so "/a$b/q" becomes
  // "/a\\$b/q".
  const Case cases[] = {
      {"/opt/q/qvnimbrel-shell", R"("/opt/q/qvnimbrel-shell")"},
      {"/my apps/q", R"("/my apps/q")"},
      {"/a%b/q", R"("/a%%b/q")"},
      {"/a$b/q", R"("/a\\$b/q")"},
      {"/a\"b/q", R"("/a\\"b/q")"},
      {"/a`b/q", R"("/a\\`b/q")"},
      {"/a\\b/q", R"("/a\\\\b/q")"},
  };
  for (const auto& c : cases) {
    auto exec = desktop_exec_value(c.path);
    ASSERT_TRUE(exec.ok()) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
  // A newline, a tab or a byte that is not valid UTF-8 is refused outright rather than escaped.
  EXPECT_FALSE(desktop_exec_value("/a\nb/q").ok());
  EXPECT_FALSE(desktop_exec_value("/a\tb/q").ok());
  EXPECT_FALSE(desktop_exec_value("/a\xff/q").ok());
}

TEST(AutostartEntry, EnableWritesAPrivateEntryAndDisableRemovesIt) {
  TempHome home;
  ::umask(022);
  auto xdg = home.path() / "cfg";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  // Started from its AppImage: the running program lies inside APPDIR.
  const auto image = std::filesystem::canonical(home.path()) / "apps/Quorvel 1%.AppImage";
  ::qvn::testing::write_bytes(image, "image");
  // APPDIR is set to the directory that holds the running test binary, so the AppImage counts as
  // this program's.
  const auto here = std::filesystem::canonical("/proc/self/exe").parent_path();
  ::setenv("APPIMAGE", image.c_str(), 1);
  ::setenv("APPDIR", here.c_str(), 1);
  LoginAutostart autostart;
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  auto entry = xdg / "autostart/qvnimbrel-shell.desktop";
  EXPECT_TRUE(*autostart.is_enabled());
  auto text = read_file(entry);
  ASSERT_TRUE(text.ok());
  const std::string exec = "\nExec=\"" + image.parent_path().string() + "/Quorvel 1%%.AppImage\"\n";
  EXPECT_NE(text->find(exec), std::string::npos) << *text;
  EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(xdg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(*autostart.is_enabled());
  // Disabling when no entry exists is an error.
  EXPECT_FALSE(autostart.disable().ok());

  // Another AppImage program's values (APPDIR does not hold this program) and no AppImage
  // at all: the entry names this executable. A link is not an entry.
  ::setenv("APPDIR", image.parent_path().c_str(), 1);
  ASSERT_TRUE(autostart.enable().ok());
  // The entry names the test binary itself, which ends in desktop_tests.
  EXPECT_NE(read_file(entry)->find("desktop_tests\""), std::string::npos);
  std::filesystem::remove(entry);
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_NE(read_file(entry)->find("desktop_tests\""), std::string::npos);
  std::filesystem::remove(entry);
  // A symlink at the entry's path does not count as an enabled entry.
  std::filesystem::create_symlink("/etc/hostname", entry);
  EXPECT_FALSE(*autostart.is_enabled());
}

}  // namespace
}  // namespace qvn::desktop
