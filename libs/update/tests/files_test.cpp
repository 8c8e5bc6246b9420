/*
 * Table tests and file tests pin down several behaviours: version parsing, how the floor and the
 * managed override combine, and the check interval. They also cover the strict reading and exact
 * writing of the update config and managed policy files, cohort ids, and the settings view and
 * write. Tests that touch files run under a ScopedHome and reach the files through
 * update_config_path and policy_path.
 */
#include "qvnimbrel/update/files.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "qvnimbrel/update/schedule.hpp"
#include "qvnimbrel/update/settings.hpp"

namespace qvn::update {
namespace {

using qvn::testing::mode_of;
using qvn::testing::read_bytes;
using qvn::testing::ScopedHome;
using qvn::testing::write_bytes;

TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    std::optional<Version> want;
  };
  // Surrounding whitespace, including non-ASCII spaces, is trimmed; missing parts are zero; a
  // pre-release or build suffix and anything after the third part are ignored. A leading "v" or
  // sign, empty parts, non-digits, non-ASCII digits and values past UINT64_MAX are rejected.
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {" 2 ", Version{2, 0, 0}},
      {"\u00a02\u3000", Version{2, 0, 0}},
      {"1.2.3-rc.1", Version{1, 2, 3}},
      {"1.2.3+7", Version{1, 2, 3}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"1.2.3.x", Version{1, 2, 3}},
      {"1.10", Version{1, 10, 0}},
      {"18446744073709551615", Version{UINT64_MAX, 0, 0}},
      {"v1", std::nullopt},
      {"", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.a", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"\u0661", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(EffectiveMinVersion, FloorAgainstOverride) {
  struct Case {
    std::optional<std::string> floor;
    std::optional<std::string> override_text;
    bool fleet;
    std::optional<std::string> want;
  };
  // With fleet set, the higher readable version wins, and a tie keeps the floor ("1.2" over
  // "1.2.0"). An unparseable value such as "latest" loses to a readable one but is returned when
  // it stands alone, and without fleet the override is ignored.
  const Case cases[] = {
      {"1.2.0", "1.10.0", true, "1.10.0"},
      {"1.2", "1.2.0", true, "1.2"},
      {"2.0.0", "latest", true, "2.0.0"},
      {"latest", "0.0.1", true, "0.0.1"},
      {{}, "latest", true, "latest"},
      {"1.0.0", "9.0.0", false, "1.0.0"},
      {{}, "9.0.0", false, {}},
      {{}, {}, true, {}},
  };
  for (const Case& c : cases) {
    UpdateConfig config;
    config.min_version = c.floor;
    ManagedPolicy policy;
    policy.fleet = c.fleet;
    policy.min_version_override = c.override_text;
    EXPECT_EQ(effective_min_version(config, policy), c.want)
        << c.floor.value_or("-") << " / " << c.override_text.value_or("-");
  }
}

TEST(NextInterval, ShorterOnlyBelowAReadableFloor) {
  struct Case {
    std::optional<std::string> floor;
    std::optional<std::string> override_text;
    std::chrono::seconds want;
  };
  // These cases require the current version to be at least 0.8.2 and below 0.9.0. Only a readable
  // floor above it shortens the interval; an equal or lower floor and "latest" keep the normal
  // one, and a fleet override counts as the floor.
  const Case cases[] = {
      {"0.9.0", {}, kBelowFloorInterval}, {"0.8.2", {}, kNormalInterval},
      {"latest", {}, kNormalInterval},    {{}, "1.0", kBelowFloorInterval},
      {{}, {}, kNormalInterval},          {"0.8.1", {}, kNormalInterval},
  };
  for (const Case& c : cases) {
    UpdateConfig config;
    config.min_version = c.floor;
    ManagedPolicy policy;
    policy.fleet = true;
    policy.min_version_override = c.override_text;
    EXPECT_EQ(next_interval(config, policy), c.want) << c.floor.value_or("-");
  }
}

TEST(UpdateConfigFile, StrictReading) {
  UpdateConfig notify;
  notify.mode = UpdateMode::notify;
  // Fields in order: mode, channel, cohort id, last check, minimum version.
  UpdateConfig full{UpdateMode::off, "beta", "00112233aabbccdd", 1700000000, "0.9.0"};
  struct Case {
    std::string text;
    std::optional<UpdateConfig> want;
  };
  // Unknown keys are ignored, and last_check and min_version accept null. The file is rejected for
  // a null mode or channel, a wrong type, a mode in another case, or a negative, fractional or
  // over-UINT64_MAX last_check. A repeated key, trailing text or a non-object also reject it.
  // Defaults are automatic mode on channel "stable" with an empty cohort id.
  const Case cases[] = {
      {R"({"mode":"notify"})", notify},
      {R"({"mode":"off","channel":"beta","cohort_id":"00112233aabbccdd",)"
       R"("last_check":1700000000,"min_version":"0.9.0","extra":[1]})",
       full},
      {R"( {"last_check":null,"min_version":null} )", UpdateConfig{}},
      {R"({"last_check":18446744073709551615})",
       UpdateConfig{UpdateMode::automatic, "stable", "", UINT64_MAX, {}}},
      {R"({"mode":"Notify"})", {}},
      {R"({"mode":null})", {}},
      {R"({"channel":null})", {}},
      {R"({"cohort_id":5})", {}},
      {R"({"last_check":-1})", {}},
      {R"({"last_check":1.5})", {}},
      {R"({"last_check":18446744073709551616})", {}},
      {R"({"min_version":2})", {}},
      {R"({"mode":"notify","mode":"off"})", {}},
      {R"({"mode":"notify"} x)", {}},
      {R"([])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_update_config(c.text), c.want) << c.text;
}

TEST(UpdateConfigFile, ExactBytes) {
  UpdateConfig config{UpdateMode::notify, "beta", "0123456789abcdef", 17, {}};
  // Pins the written bytes: two-space indentation, a fixed key order, and absent optionals written
  // as null.
  EXPECT_EQ(*update_config_to_json(config),
            "{\n  \"mode\": \"notify\",\n  \"channel\": \"beta\",\n  \"cohort_id\": "
            "\"0123456789abcdef\",\n  \"last_check\": 17,\n  \"min_version\": null\n}");
  // Fields in order: fleet, forced mode, pinned channel, minimum version override.
  ManagedPolicy policy{true, UpdateMode::off, {}, "1.0"};
  EXPECT_EQ(*managed_policy_to_json(policy),
            "{\n  \"fleet\": true,\n  \"force_update_mode\": \"off\",\n  \"pinned_channel\": "
            "null,\n  \"min_version_override\": \"1.0\"\n}");
}

TEST(ManagedPolicyFile, StrictReading) {
  struct Case {
    std::string text;
    std::optional<ManagedPolicy> want;
  };
  // An empty object is the default policy and force_update_mode accepts null. fleet must be a real
  // boolean, modes are case-sensitive, and a repeated key rejects the file.
  const Case cases[] = {
      {R"({})", ManagedPolicy{}},
      {R"({"fleet":true,"force_update_mode":"notify","pinned_channel":"beta",)"
       R"("min_version_override":"1.0","other":1})",
       ManagedPolicy{true, UpdateMode::notify, "beta", "1.0"}},
      {R"({"fleet":false,"force_update_mode":null})", ManagedPolicy{}},
      {R"({"fleet":"true"})", {}},
      {R"({"fleet":null})", {}},
      {R"({"force_update_mode":"Off"})", {}},
      {R"({"pinned_channel":1})", {}},
      {R"({"fleet":true,"fleet":false})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_managed_policy(c.text), c.want) << c.text;
}

TEST(ManagedPolicyFile, ThreeOutcomes) {
  ScopedHome home;
  // A wrong type gives unreadable rather than missing, and load_cached_policy then falls back to
  // the default policy; a directory in place of the file is also unreadable.
  EXPECT_EQ(load_managed_policy(policy_path()).kind, PolicyLoad::Kind::missing);
  write_bytes(policy_path(), R"({"fleet":"true","pinned_channel":"beta"})");
  EXPECT_EQ(load_managed_policy(policy_path()).kind, PolicyLoad::Kind::unreadable);
  EXPECT_EQ(load_cached_policy(), ManagedPolicy{});
  write_bytes(policy_path(), R"({"fleet":true,"pinned_channel":"beta"})");
  auto load = load_managed_policy(policy_path());
  EXPECT_EQ(load.kind, PolicyLoad::Kind::loaded);
  EXPECT_EQ(load.policy.pinned(), "beta");
  std::filesystem::create_directory(home.state() / "dir.json");
  EXPECT_EQ(load_managed_policy(home.state() / "dir.json").kind, PolicyLoad::Kind::unreadable);
}

TEST(UpdateConfigFile, SaveMakesTheDirectoryPrivateAndDropsUnknownKeys) {
  ScopedHome home;
  std::filesystem::create_directories(home.state());
  // The directory starts as 0755 so the test can see the save tighten it to 0700; the hand-added
  // key is read past but not written back.
  std::filesystem::permissions(home.state(), std::filesystem::perms(0755));
  write_bytes(update_config_path(), R"({"channel":"beta","hand_added":true})");
  UpdateConfig config = load_update_config(update_config_path());
  EXPECT_EQ(config.channel, "beta");
  ASSERT_TRUE(save_update_config(config, update_config_path()).ok());
  EXPECT_EQ(mode_of(home.state()), 0700u);
  EXPECT_EQ(read_bytes(update_config_path()).find("hand_added"), std::string::npos);
}

TEST(CohortId, SixteenHexDigitsSavedOnce) {
  // The id is 16 characters and changes with either argument. load_cohort_id creates and saves one
  // on first use and returns that same id afterwards.
  EXPECT_EQ(make_cohort_id(0, 0).size(), 16u);
  EXPECT_NE(make_cohort_id(1, 7), make_cohort_id(2, 7));
  EXPECT_NE(make_cohort_id(1, 7), make_cohort_id(1, 8));
  ScopedHome home;
  const std::string id = load_cohort_id(update_config_path());
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{16}$"))) << id;
  EXPECT_EQ(load_update_config(update_config_path()).cohort_id, id);
  EXPECT_EQ(load_cohort_id(update_config_path()), id);
}

TEST(SettingsView, FreshDirectoryAndPolicyLocks) {
  ScopedHome home;
  // In a fresh home the view shows the defaults and, as a side effect, saves a cohort id.
  EXPECT_EQ(*write_json(update_settings_view()),
            R"({"mode":"automatic","channel":"stable","current_version":"0.8.2",)"
            R"("last_check":null,"managed":false,"mode_locked":false,"channel_locked":false})");
  EXPECT_EQ(load_update_config(update_config_path()).cohort_id.size(), 16u);

  // A fleet policy forcing off changes what the view shows and locks the mode, while the stored
  // choice stays notify.
  write_bytes(policy_path(), R"({"fleet":true,"force_update_mode":"off"})");
  ASSERT_TRUE(write_update_settings(UpdateMode::notify, "beta").ok());
  EXPECT_EQ(*write_json(update_settings_view()),
            R"({"mode":"off","channel":"beta","current_version":"0.8.2",)"
            R"("last_check":null,"managed":true,"mode_locked":true,"channel_locked":false})");
  EXPECT_EQ(load_update_config(update_config_path()).mode, UpdateMode::notify);

  // With fleet false the same policy keys are ignored, so the stored mode shows again and nothing
  // counts as managed.
  write_bytes(policy_path(), R"({"fleet":false,"force_update_mode":"off","pinned_channel":"x"})");
  EXPECT_EQ(update_settings_view()["mode"], "notify");
  EXPECT_EQ(update_settings_view()["managed"], false);
}

TEST(SettingsWrite, InvalidFileBecomesDefaultsPlusTheChoice) {
  ScopedHome home;
  // The negative last_check makes the whole file unreadable, so the write starts from defaults:
  // the earlier channel is lost and no cohort id is added.
  write_bytes(update_config_path(), R"({"mode":"notify","channel":"beta","last_check":-1})");
  ASSERT_TRUE(write_update_settings(UpdateMode::off, "nightly").ok());
  EXPECT_EQ(load_update_config(update_config_path()),
            (UpdateConfig{UpdateMode::off, "nightly", "", {}, {}}));
}

TEST(SettingsWrite, UnwritableStateDirectoryGivesTheSystemError) {
  ScopedHome home;
  // A file where the state directory should be makes the save fail with a non-empty system
  // message, while the view still answers with defaults.
  write_bytes(home.state(), "not a directory");
  auto written = write_update_settings(UpdateMode::off, "stable");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().message.empty());
  EXPECT_EQ(update_settings_view()["mode"], "automatic");
}

}  // namespace
}  // namespace qvn::update
