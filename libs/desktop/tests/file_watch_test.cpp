#include "qvnimbrel/desktop/file_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qvnimbrel/testing/files.hpp"

namespace qvn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each step does what a desktop tool or a user does to the files, and says whether the watch
// must report it. Between steps the watch is asked once with nothing done: unchanged.
TEST(FileWatch, ReportsWhatHappensToTheWatchedFilesAndNothingElse) {
  testing::TempDir dir;
  const fs::path settings = dir / "config/glib-2.0/settings/keyfile";
  const fs::path db = dir / "nssdb/cert9.db";
  const fs::path later = dir / "later/deeper/kioslaverc";
  fs::create_directories(settings.parent_path());
  fs::create_directories(db.parent_path());
  write(settings, "[org/gnome/system/proxy]\nmode='auto'\n");
  write(db, "one");

  FileWatch watch([&] { return std::vector<fs::path>{settings, db, later}; }, 20ms);
  ASSERT_EQ(watch.poll(), WatchNews::changed);  // the first ask: nothing known before

  struct Step {
    const char* what;
    std::function<void()> act;
    bool reported;
  };
  const Step steps[] = {
      {"nothing", [] {}, false},
      {"a file beside them written", [&] { write(dir / "nssdb/pkcs11.txt", "x"); }, false},
      {"a file beside them created and renamed",
       [&] {
         write(settings.parent_path() / "other.tmp", "x");
         fs::rename(settings.parent_path() / "other.tmp", settings.parent_path() / "other");
       },
       false},
      {"the settings replaced by rename",
       [&] {
         write(settings.parent_path() / ".goutputstream-1", "mode='none'\n");
         fs::rename(settings.parent_path() / ".goutputstream-1", settings);
       },
       true},
      {"the database written in place",
       [&] { std::ofstream(db, std::ios::binary | std::ios::app) << "two"; }, true},
      {"the database's journal", [&] { write(dir / "nssdb/cert9.db-journal", "j"); }, true},
      {"a look at the files", [&] { std::ifstream(db).get(); }, false},
      {"the database's permissions",
       [&] { fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write); }, true},
      // Folders made on the way to a missing file change nothing the file's reader sees, but
      // the watch moves down with them.
      {"the first folder on the way to a missing file",
       [&] { fs::create_directory(dir / "later"); }, false},
      {"the next one", [&] { fs::create_directory(dir / "later/deeper"); }, false},
      {"the file itself", [&] { write(later, "[Proxy Settings]\n"); }, true},
      {"the database removed",
       [&] {
         fs::remove(db);
         fs::remove(dir / "nssdb/cert9.db-journal");
       },
       true},
      {"the database's folder removed without it", [&] { fs::remove_all(db.parent_path()); },
       false},
      {"the database's folder made again", [&] { fs::create_directory(db.parent_path()); }, false},
      {"the database made again", [&] { write(db, "three"); }, true},
      // A folder made with the file already in it (moved into place whole).
      {"the settings' folder replaced with the file in it",
       [&] {
         fs::remove_all(dir / "config");
         fs::create_directories(dir / "staged/settings");
         write(dir / "staged/settings/keyfile", "mode='auto'\n");
         fs::create_directory(dir / "config");
         fs::rename(dir / "staged", dir / "config/glib-2.0");
       },
       true},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(watch.poll(), step.reported ? WatchNews::changed : WatchNews::unchanged) << step.what;
    EXPECT_EQ(watch.poll(), WatchNews::unchanged) << "after " << step.what;
  }
}

// The list is asked again after each change, so a file named by another (a Firefox profile
// in profiles.ini) is watched from the change that names it on.
TEST(FileWatch, FollowsTheListAsItChanges) {
  testing::TempDir dir;
  const fs::path index = dir / "profiles.ini";
  const fs::path profile_db = dir / "profile/cert9.db";
  fs::create_directories(profile_db.parent_path());
  auto listed = [&] {
    std::vector<fs::path> files{index};
    if (fs::exists(index)) files.push_back(profile_db);
    return files;
  };
  FileWatch watch(listed, 20ms);
  ASSERT_EQ(watch.poll(), WatchNews::changed);
  write(profile_db, "db");
  EXPECT_EQ(watch.poll(), WatchNews::unchanged);  // not listed yet
  write(index, "[Profile0]\nPath=profile\n");
  EXPECT_EQ(watch.poll(), WatchNews::changed);
  write(profile_db, "db2");
  EXPECT_EQ(watch.poll(), WatchNews::changed);
}

}  // namespace
}  // namespace qvn::desktop
