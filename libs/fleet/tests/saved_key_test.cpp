#include "../src/saved_key.hpp"

#include <gtest/gtest.h>

#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::fleet {
namespace {

// Connecting keeps the saved Engine and dashboard; a config.json it cannot read is left
// alone rather than replaced by one that has lost them (the connect fails).
TEST(SaveDeviceKey, KeepsSavedUrlsAndNeverReplacesAnUnreadableFile) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  const auto config = home / ".quorvel/config.json";

  ASSERT_TRUE(save_device_key("K1", "http://engine.test").ok());
  EXPECT_EQ(testing::read_bytes(config),
            "{\n  \"base_url\": \"http://engine.test\",\n  \"api_key\": \"K1\"\n}");

  testing::write_bytes(config,
                       R"({"base_url":"http://mine.test","dashboard_url":"http://d.test"})");
  ASSERT_TRUE(save_device_key("K2", "http://engine.test").ok());
  EXPECT_EQ(testing::read_bytes(config),
            "{\n  \"base_url\": \"http://mine.test\",\n  \"api_key\": \"K2\",\n"
            "  \"dashboard_url\": \"http://d.test\"\n}");

  const std::string unreadable = R"({"base_url":"http://mine.test","dashboard_url":)";
  testing::write_bytes(config, unreadable);
  auto saved = save_device_key("K3", "http://engine.test");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message.rfind("cannot read " + config.string() + ": ", 0), 0u)
      << saved.error().message;
  EXPECT_TRUE(saved.error().message.ends_with("; not replacing it")) << saved.error().message;
  EXPECT_EQ(testing::read_bytes(config), unreadable);
}

// Before an enrolment: a folder the user loosened is made 0700 again and passes, and the
// trial file is gone afterwards; no folder where the state folder goes fails, and what is
// there is left alone.
TEST(DeviceKeyCanBeSaved, TightensTheFolderLeavesNothingAndRefusesWhatIsNoFolder) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  const auto state = home / ".quorvel";
  const std::string saved = R"({"dashboard_url":"http://d.test"})";

  std::filesystem::create_directory(state);
  testing::write_bytes(state / "config.json", saved);
  std::filesystem::permissions(
      state, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  ASSERT_TRUE(device_key_can_be_saved("http://engine.test").ok());
  EXPECT_EQ(std::filesystem::status(state).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(testing::read_bytes(state / "config.json"), saved);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state), {}), 1);

  std::filesystem::remove_all(state);
  testing::write_bytes(state, saved);
  auto file = device_key_can_be_saved("http://engine.test");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(testing::read_bytes(state), saved);

  std::filesystem::remove(state);
  std::filesystem::create_directory_symlink(home / "gone" / "state", state);
  auto dangling = device_key_can_be_saved("http://engine.test");
  ASSERT_FALSE(dangling.ok());
  EXPECT_TRUE(std::filesystem::is_symlink(state));
  EXPECT_FALSE(std::filesystem::exists(home / "gone"));
}

// Signing out is never stopped by a damaged config.json: the revoked key must go, so the
// file counts as empty and is rewritten without one. A key saved by a later connect stays.
TEST(ClearDeviceKey, RewritesADamagedFileButKeepsANewerKey) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  const auto config = home / ".quorvel/config.json";

  ASSERT_TRUE(save_device_key("K1", "http://engine.test").ok());
  auto newer = clear_device_key("K0");
  ASSERT_TRUE(newer.ok());
  EXPECT_FALSE(*newer);
  EXPECT_EQ(testing::read_bytes(config),
            "{\n  \"base_url\": \"http://engine.test\",\n  \"api_key\": \"K1\"\n}");

  testing::write_bytes(config, R"({"base_url":"http://mine.test","api_key":"K1",)");
  auto cleared = clear_device_key("K1");
  ASSERT_TRUE(cleared.ok()) << cleared.error().message;
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(testing::read_bytes(config), "{}");
}

}  // namespace
}  // namespace qvn::fleet
