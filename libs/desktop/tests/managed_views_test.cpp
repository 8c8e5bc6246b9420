#include "qvnimbrel/desktop/managed_views.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "protection_fakes.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/config/saved_config.hpp"

namespace qvn::desktop {
namespace {

using testing::TempHome;

// A managed file under <home>/root/etc/quorvel, owned like the root directory.
std::filesystem::path managed_root(const TempHome& home, const std::string& content,
                                   mode_t mode = 0644) {
  const auto root = home.path() / "root";
  std::filesystem::create_directories(root / "etc/quorvel");
  const auto file = root / "etc/quorvel/managed.json";
  std::ofstream(file) << content;
  ::chmod(file.c_str(), mode);
  return root;
}

TEST(ManagedViews, WithoutAManagedFile) {
  TempHome home;
  const auto root = home.path() / "empty-root";
  std::filesystem::create_directories(root);
  EXPECT_EQ(to_json(managed_settings_rows(root)).dump(), R"({"settings":[],"problems":[]})");
  EXPECT_EQ(to_json(build_disclosure_notice(root)).dump(),
            R"({"disclosure":"masked","deployment":"cloud","organisation_set":false})");
}

TEST(ManagedViews, RowsInTheirFixedOrderWithResolvedValues) {
  TempHome home;
  const auto root =
      managed_root(home, R"({"triage_setting":"bogus","engine_url":"https://engine.example.org",
      "enrolment_token":"tok-123","updater_enabled":"YES","disclosure":"nonsense",
      "on_engine_unreachable":"HOLD"})");
  const Json view = to_json(managed_settings_rows(root));
  std::vector<std::string> keys;
  for (const auto& row : view["settings"]) keys.push_back(row["key"]);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"engine_url", "enrolment_token", "updater_enabled",
                                      "disclosure", "on_engine_unreachable", "triage_setting"}));
  EXPECT_EQ(view["settings"][0]["value"], "https://engine.example.org");
  EXPECT_EQ(view["settings"][1].dump(),
            R"({"key":"enrolment_token","label":"Enrolment token","value":"Provided"})");
  EXPECT_EQ(view["settings"][2]["value"], "On");
  EXPECT_EQ(view["settings"][3]["value"], "metadata_only");
  EXPECT_EQ(view["settings"][4]["value"], "hold");
  EXPECT_EQ(view["settings"][5]["label"], "Triage setting");
  EXPECT_TRUE(view["problems"].empty());
  const Json notice = to_json(build_disclosure_notice(root));
  EXPECT_EQ(notice["organisation_set"], true);
  EXPECT_EQ(notice["disclosure"], view["settings"][3]["value"]);
  EXPECT_EQ(notice["deployment"], "self_hosted");
}

TEST(ManagedViews, UpdaterOffAndABadKeyGiveAProblemAndNoRow) {
  TempHome home;
  const auto root = managed_root(home, R"({"updater_enabled":"maybe","update_url":""})");
  const auto view = managed_settings_rows(root);
  ASSERT_EQ(view.settings.size(), 1u);
  EXPECT_EQ(view.settings[0].value, "Off");
  ASSERT_EQ(view.problems.size(), 1u);
  EXPECT_NE(view.problems[0].find("`update_url`"), std::string::npos);
}

TEST(ManagedViews, AFileOfAnotherOwnerIsRefusedAndWarnedAtEachCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempHome home;
  const auto root = managed_root(home, R"({"enrolment_token":"tok"})");
  ASSERT_EQ(::chown((root / "etc/quorvel/managed.json").c_str(), 4321, 4321), 0);
  std::vector<std::string> lines;
  log::set_line_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  const auto first = managed_settings_rows(root);
  managed_settings_rows(root);
  log::set_line_sink(nullptr);
  EXPECT_TRUE(first.settings.empty());
  ASSERT_EQ(first.problems.size(), 1u);
  EXPECT_NE(first.problems[0].find("(not owned by root); none of it was applied"),
            std::string::npos);
  std::size_t warnings = 0;
  for (const auto& line : lines)
    warnings += line.find("managed configuration") != std::string::npos;
  if (log::enabled(log::Level::warn, "qvnimbrel_shell::managed")) {
    EXPECT_EQ(warnings, 2u);
  }
}

TEST(ManagedViews, APasswordInAUrlIsNotShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://engine.corp/api", "https://engine.corp/api"},
      {"https://svc:S3cr3t@engine.corp/api", "https://svc:***@engine.corp/api"},
      {"https://svc:@engine.corp", "https://svc:***@engine.corp"},
      {"https://svc:p@ss@engine.corp", "https://svc:***@engine.corp"},
      {"https://svc@engine.corp", "https://svc@engine.corp"},
      // A password holding an unescaped "/" or "@" is hidden whole.
      {"https://admin:s3cr/et@engine.corp", "https://admin:***@engine.corp"},
      {"https://u:p@ss/w@engine.corp", "https://u:***@engine.corp"},
      {"https://u:12/34@engine.corp", "https://u:***@engine.corp"},
      {"https://ad/min@engine.corp", "https://ad/min@engine.corp"},
      // A password holding an unescaped "?" or "#" is hidden whole as well.
      {"https://admin:s3cr?et@engine.corp/api", "https://admin:***@engine.corp/api"},
      {"https://admin:s3cr#et@engine.corp:8443", "https://admin:***@engine.corp:8443"},
      {"https://admin:a/b?c#d@e@engine.corp/x", "https://admin:***@engine.corp/x"},
      // An "@" in a path, query or fragment reads as the end of user information: with no
      // ":" before it the URL is shown whole, with one the rest up to it is hidden (a
      // display only; no part of a password may show).
      {"https://engine.corp/a@b", "https://engine.corp/a@b"},
      {"https://engine.corp/a@b:c", "https://engine.corp/a@b:c"},
      {"https://engine.corp:8443/p@x", "https://engine.corp:***@x"},
      {"https://engine.corp:8443/x?u=a:b@c", "https://engine.corp:***@c"},
      {"https://engine.corp/x#a:b@c", "https://engine.corp/x#a:***@c"},
      {"https://svc:pw@engine.corp/api?to=a@c", "https://svc:***@c"},
      {"https://[::1]:8443/a:b@c", "https://[:***@c"},
      // Without a scheme.
      {"svc:S3cr3t@engine.corp/api", "svc:***@engine.corp/api"},
      {"engine.corp:8443/a:b@c", "engine.corp:***@c"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_without_password(url), shown) << url;
  TempHome home;
  const auto root = managed_root(
      home,
      R"({"engine_url":"https://svc:S3cr3t@engine.corp","update_url":"https://u:pw@feed.corp/x"})");
  const Json view = to_json(managed_settings_rows(root));
  EXPECT_EQ(view["settings"][0]["value"], "https://svc:***@engine.corp");
  EXPECT_EQ(view["settings"][1]["value"], "https://u:***@feed.corp/x");
}

TEST(ManagedViews, UserInformationInTheEngineUrlIsSelfHosted) {
  TempHome home;
  const auto root = home.path() / "empty-root";
  std::filesystem::create_directories(root);
  config::Config saved;
  saved.base_url = "https://u:p@engine.test/api/v1";
  ASSERT_TRUE(config::save_config(home.state() / "config.json", saved));
  EXPECT_EQ(to_json(build_disclosure_notice(root))["deployment"], "self_hosted");
}

}  // namespace
}  // namespace qvn::desktop
