/*
 * Tests ToolsFile, whose view lists one row per built-in vendor label with its monitored flag and
 * event count, and whose set_monitored edits the unmonitored list in tools.json under the
 * temporary home's state directory. The helpers read that list back through load_tools_config and
 * take the expected labels from the built-in vendor table. The tests cover a fresh home, an
 * unparsable file, duplicates, event counting, concurrent writers and a state directory that
 * cannot be written.
 */
#include "qvnimbrel/desktop/tools_view.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "protection_fakes.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/detect/vendors.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::desktop {
namespace {

using qvn::testing::read_bytes;
using testing::TempHome;

std::vector<std::string> unmonitored(const TempHome& home) {
  // A load that is not `loaded` fails the check, but the helper still returns whatever list the
  // result holds.
  auto loaded = config::load_tools_config(home.state() / "tools.json");
  EXPECT_EQ(loaded.kind, config::ToolsConfigLoad::Kind::loaded);
  return loaded.config.unmonitored;
}

std::vector<std::string> labels() {
  std::vector<std::string> out;
  for (const auto& vendor : detect::builtin_vendors().vendors) out.push_back(vendor.label);
  return out;
}

TEST(ToolsView, AFreshHomeListsEveryToolUnmonitoredAndCreatesTheFile) {
  TempHome home;
  ToolsFile tools;
  const auto rows = tools.view();
  // Rows follow the vendor table's order, so row i is compared with label i.
  ASSERT_EQ(rows.size(), 17u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, labels()[i]);
    EXPECT_FALSE(rows[i].monitored);
    EXPECT_EQ(rows[i].events, 0);
  }
  // The first view writes the file, listing every label as unmonitored, which is why every row
  // shows monitored false.
  EXPECT_EQ(unmonitored(home), labels());
  // The JSON key order is name, monitored, events, org_locked.
  EXPECT_EQ(to_json(rows)[0].dump(),
            R"({"name":")" + labels()[0] + R"(","monitored":false,"events":0,"org_locked":false})");
}

TEST(ToolsView, AnUnreadableFileShowsEveryToolMonitoredAndIsLeftAlone) {
  TempHome home;
  ToolsFile tools;
  std::filesystem::create_directories(home.state());
  // A lone "{" is truncated JSON, so the load cannot succeed.
  std::ofstream(home.state() / "tools.json") << "{";
  for (const auto& row : tools.view()) EXPECT_TRUE(row.monitored);
  // Listing must not overwrite a file it cannot read.
  EXPECT_EQ(read_bytes(home.state() / "tools.json"), "{");
  // A change then starts from the empty list.
  EXPECT_TRUE(tools.set_monitored("Claude", false).ok());
  // The write drops the unreadable content and keeps only the new name.
  EXPECT_EQ(unmonitored(home), std::vector<std::string>{"Claude"});
}

TEST(ToolsView, SwitchingOnRemovesEveryOccurrenceAndOffAppendsOnce) {
  TempHome home;
  ToolsFile tools;
  // The saved list holds the same name twice.
  ASSERT_TRUE(
      config::save_tools_config(home.state() / "tools.json", {{"Claude", "Gemini", "Claude"}}));
  // Switching on removes both copies, leaving only the other name.
  EXPECT_TRUE(tools.set_monitored("Claude", true).ok());
  EXPECT_EQ(unmonitored(home), std::vector<std::string>{"Gemini"});
  EXPECT_TRUE(tools.set_monitored("Claude", false).ok());
  // A second switch-off finds the name already listed and does not append it again.
  EXPECT_TRUE(tools.set_monitored("Claude", false).ok());
  EXPECT_EQ(unmonitored(home), (std::vector<std::string>{"Gemini", "Claude"}));
  // Any text is stored; no row shows it.
  EXPECT_TRUE(tools.set_monitored("claude ", false).ok());
  EXPECT_EQ(unmonitored(home).back(), "claude ");
  EXPECT_EQ(tools.view().size(), 17u);
}

TEST(ToolsView, EventsAddUpOverHostsOfTheSameAppOnly) {
  TempHome home;
  ToolsFile tools;
  const events::EventStore store{home.state() / "events.db", 2000};
  auto add = [&](const char* app, const char* host, int count) {
    for (int i = 0; i < count; ++i) {
      events::Event event = events::default_event();
      event.decision = "allow";
      event.app = app;
      event.host = host;
      events::insert_event(store, event);
    }
  };
  // Counts are grouped by app: 5 + 3 = 8 for the first app over two hosts, 2 for the app sharing a
  // host, and none for an app that is not a label.
  add("Claude", "claude.ai", 5);
  add("Claude", "api.anthropic.com", 3);
  add("Claude Code", "api.anthropic.com", 2);
  add("example.com", "example.com", 4);
  for (const auto& row : tools.view()) {
    if (row.name == "Claude") {
      EXPECT_EQ(row.events, 8);
    } else if (row.name == "Claude Code") {
      EXPECT_EQ(row.events, 2);
    } else {
      EXPECT_EQ(row.events, 0) << row.name;
    }
  }
}

TEST(ToolsView, ConcurrentChangesAllPersist) {
  TempHome home;
  ToolsFile tools;
  // The first view writes every label as unmonitored; the ten concurrent calls then each remove
  // one label.
  tools.view();
  std::vector<std::future<Result<void>>> changes;
  const auto names = labels();
  for (std::size_t i = 0; i < 10; ++i) {
    changes.push_back(std::async(
        std::launch::async, [&tools, &names, i] { return tools.set_monitored(names[i], true); }));
  }
  for (auto& change : changes) EXPECT_TRUE(change.get().ok());
  // Only labels 10 onward may remain, in order; a lost update would leave one of the first ten in
  // the list.
  EXPECT_EQ(unmonitored(home), std::vector<std::string>(names.begin() + 10, names.end()));
}

// Runs `body` in a child that cannot write HOME (as nobody when this test runs as root);
// the child's exit status is the number of failed checks.
int failures_without_write_access(const std::filesystem::path& home,
                                  const std::function<int()>& body) {
  ::chmod(home.c_str(), 0555);
  // The checks run in a forked child, so dropping privileges never affects the test process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 100 means the privilege drop failed; 101 below means the child did not exit
    // normally.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(home.c_str(), 0700);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(ToolsView, AStateDirectoryThatCannotBeWrittenStillListsAndRejectsChanges) {
  TempHome home;
  ToolsFile tools;
  const int failures = failures_without_write_access(home.path(), [&tools] {
    int failed = 0;
    const auto rows = tools.view();
    failed += rows.size() != 17u;
    // With no readable file, every row must show unmonitored.
    for (const auto& row : rows) failed += row.monitored;
    auto written = tools.set_monitored("Claude", true);
    // The change must fail, and its message must carry the system's permission error.
    failed +=
        written.ok() || written.error().message.find("Permission denied") == std::string::npos;
    return failed;
  });
  EXPECT_EQ(failures, 0);
  // Neither listing nor the failed change may create the state directory.
  EXPECT_FALSE(std::filesystem::exists(home.state()));
}

}  // namespace
}  // namespace qvn::desktop
