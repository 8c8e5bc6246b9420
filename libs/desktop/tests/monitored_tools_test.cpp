/*
 * Checks monitored_tool_count against a tools.json in the state folder of a throwaway HOME, where
 * the count is how many built-in vendor labels the file's list leaves out. A missing file counts
 * none. A file that cannot be read or parsed, has the wrong shape or lists nothing counts every
 * vendor, and no call ever creates the file. The age helper backdates a file so a later call sees
 * the change as settled rather than fresh.
 */
#include "qvnimbrel/desktop/monitored_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "protection_fakes.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/detect/vendors.hpp"

namespace qvn::desktop {
namespace {

using testing::TempHome;

// Built-in vendor labels in their listed order; every expected count below assumes there are 17 of
// them.
std::vector<std::string> labels() {
  std::vector<std::string> out;
  for (const auto& vendor : detect::builtin_vendors().vendors) out.push_back(vendor.label);
  return out;
}

// Sets both file times a minute back, as a file the user changed a while ago.
void age(const std::filesystem::path& path) {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  // Access and modification times both get the wall clock less 60 seconds, set through utimensat
  // relative to the working directory.
  wall.tv_sec -= 60;
  const timespec times[2] = {wall, wall};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(MonitoredTools, CountsTheVendorToolsNotListedAndNeverCreatesTheFile) {
  const auto all = labels();
  ASSERT_EQ(all.size(), 17u);
  // Drops the first two labels, then adds an unknown name and a second copy of all[5]. Neither
  // extra changes the answer, so only all[0] and all[1] stay unlisted and the count is 2.
  std::vector<std::string> all_but_two(all.begin() + 2, all.end());
  all_but_two.push_back("Not a vendor");
  all_but_two.push_back(all[5]);  // listed twice
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::int64_t count;
  } cases[] = {
      {"missing", std::nullopt, 0},
      {"invalid JSON", "{not json", 17},
      {"wrong type", R"({"unmonitored":"ChatGPT"})", 17},
      {"every tool listed", config::tools_config_to_json({all}).value(), 0},
      {"two tools on", config::tools_config_to_json({all_but_two}).value(), 2},
      {"empty list", R"({"unmonitored":[]})", 17},
      {"no list", "{}", 17},
  };
  for (const auto& c : cases) {
    TempHome home;
    const auto path = home.state() / "tools.json";
    if (c.content) {
      std::filesystem::create_directories(home.state());
      std::ofstream(path) << *c.content;
    }
    MonitoredTools tools;
    EXPECT_EQ(monitored_tool_count(tools), c.count) << c.what;
    EXPECT_EQ(std::filesystem::exists(path), c.content.has_value()) << c.what;
    if (c.content) {
      // After backdating, two more calls must still give the same count as the fresh read.
      age(path);
      EXPECT_EQ(monitored_tool_count(tools), c.count) << c.what << ", settled";
      EXPECT_EQ(monitored_tool_count(tools), c.count) << c.what << ", kept";
    }
  }
}

TEST(MonitoredTools, AFileThatCannotBeReadCountsEveryTool) {
  TempHome home;
  // A directory where the file should be makes the read fail, which counts all 17, unlike a
  // missing file's 0.
  std::filesystem::create_directories(home.state() / "tools.json");  // a directory
  MonitoredTools tools;
  EXPECT_EQ(monitored_tool_count(tools), 17);
}

TEST(MonitoredTools, SeesEveryChangeOfTheFile) {
  TempHome home;
  const auto path = home.state() / "tools.json";
  auto all = labels();
  MonitoredTools tools;
  EXPECT_EQ(monitored_tool_count(tools), 0);
  ASSERT_TRUE(config::save_tools_config(path, {all}).ok());
  EXPECT_EQ(monitored_tool_count(tools), 0);
  age(path);
  EXPECT_EQ(monitored_tool_count(tools), 0);  // read again and kept from now on

  // Replaced as the AI Tools view saves it: another file, another size.
  all.erase(all.begin());
  ASSERT_TRUE(config::save_tools_config(path, {all}).ok());
  // One label erased from a fully listed file leaves exactly one vendor unlisted.
  EXPECT_EQ(monitored_tool_count(tools), 1);
  // Changed in place within the same moment, size unchanged: read again, not kept.
  all.front() = std::string(all.front().size(), 'x');
  { std::ofstream(path, std::ios::trunc) << config::tools_config_to_json({all}).value(); }
  // The renamed label joins the erased one as unlisted, giving 2.
  EXPECT_EQ(monitored_tool_count(tools), 2);
  std::filesystem::remove(path);
  // Removing the file goes back to the missing case: 0, and the call does not recreate it.
  EXPECT_EQ(monitored_tool_count(tools), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qvn::desktop
