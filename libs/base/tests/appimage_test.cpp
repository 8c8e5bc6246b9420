/*
 * Checks own_appimage, which takes an environment list and an executable path and gives the image
 * path or nothing. It builds a scratch tree with an image file, a link to it, a directory named
 * like an image, a mount directory, a sibling whose name extends the mount's, and a link to the
 * mount. A table of cases then fixes the rules. The image path comes back only when APPIMAGE is
 * absolute and names an existing regular file, reached directly or through a link. APPDIR must
 * also name an existing directory that strictly contains the executable.
 */
#include "qvnimbrel/base/appimage.hpp"

#include <gtest/gtest.h>

#include "qvnimbrel/testing/files.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

TEST(OwnAppImage, OnlyWhenTheRunningProgramLiesInsideAppDir) {
  testing::TempDir tmp;
  // Resolved so that paths built from root match what own_appimage reports after resolving links
  // in APPIMAGE and APPDIR.
  const fs::path root = fs::canonical(tmp.path());
  const std::string image = (root / "Quorvel.AppImage").string();
  testing::write_bytes(image, "image");
  fs::create_symlink(image, root / "link.AppImage");
  fs::create_directories(root / "a-dir.AppImage");
  // A mount point and a sibling whose name starts with the mount point's name.
  testing::write_bytes(root / "mount/prog", "");
  testing::write_bytes(root / "mount-2/prog", "");
  fs::create_symlink(root / "mount", root / "mount-link");
  // The directory holding the test binary, so an APPDIR of `here` or its parent contains
  // /proc/self/exe.
  const std::string here = fs::canonical("/proc/self/exe").parent_path().string();

  struct Case {
    const char* what;
    std::vector<std::string> env;
    fs::path executable;
    std::optional<fs::path> expected;
  };
  // The running program, named through /proc/self/exe, so own_appimage must follow that link to
  // place it against APPDIR.
  const fs::path self = "/proc/self/exe";
  const fs::path in_mount = root / "mount/prog";
  const fs::path in_sibling = root / "mount-2/prog";
  // The "a sibling of the mount point" case shows that containment compares whole path components:
  // mount-2/prog is not inside mount. "APPDIR is the program itself" shows that equality is not
  // containment.
  const Case cases[] = {
      {"running from it", {"APPIMAGE=" + image, "APPDIR=" + here}, self, image},
      {"deeper inside",
       {"APPIMAGE=" + image, "APPDIR=" + fs::path(here).parent_path().string()},
       self,
       image},
      {"APPIMAGE absent", {"APPDIR=" + here}, self, std::nullopt},
      {"APPIMAGE empty", {"APPIMAGE=", "APPDIR=" + here}, self, std::nullopt},
      {"APPIMAGE relative", {"APPIMAGE=Quorvel.AppImage", "APPDIR=" + here}, self, std::nullopt},
      {"APPDIR absent", {"APPIMAGE=" + image}, self, std::nullopt},
      {"APPDIR empty", {"APPIMAGE=" + image, "APPDIR="}, self, std::nullopt},
      {"APPDIR missing", {"APPIMAGE=" + image, "APPDIR=" + here + "/gone"}, self, std::nullopt},
      {"another program's APPDIR",
       {"APPIMAGE=" + image, "APPDIR=" + (root / "mount").string()},
       self,
       std::nullopt},
      {"a mount point",
       {"APPIMAGE=" + image, "APPDIR=" + (root / "mount").string()},
       in_mount,
       image},
      {"APPDIR through a link",
       {"APPIMAGE=" + image, "APPDIR=" + (root / "mount-link").string()},
       in_mount,
       image},
      {"a sibling of the mount point",
       {"APPIMAGE=" + image, "APPDIR=" + (root / "mount").string()},
       in_sibling,
       std::nullopt},
      {"APPDIR is the program itself",
       {"APPIMAGE=" + image, "APPDIR=" + in_mount.string()},
       in_mount,
       std::nullopt},
      {"APPIMAGE through a link",
       {"APPIMAGE=" + (root / "link.AppImage").string(), "APPDIR=" + here},
       self,
       image},
      {"APPIMAGE missing",
       {"APPIMAGE=" + (root / "gone").string(), "APPDIR=" + here},
       self,
       std::nullopt},
      {"APPIMAGE a directory",
       {"APPIMAGE=" + (root / "a-dir.AppImage").string(), "APPDIR=" + here},
       self,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The case name is streamed so a failure says which row broke.
    EXPECT_EQ(own_appimage(c.env, c.executable), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qvn
