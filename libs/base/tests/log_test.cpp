/*
 * Checks qvn::log: parsing filter directive lists, the enabled test by level and module, init
 * choosing between an environment variable and a default, the text of a logged line, and a line
 * sink that replaces the output file. The fixture reads the filter when constructed and puts it
 * back in TearDown.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/testing/environment.hpp"

namespace l = qvn::log;

// Every test here changes the process's log filter; the fixture puts it back.
class Log : public ::testing::Test {
 protected:
  void TearDown() override { l::set_filter(saved_filter_); }

 private:
  // Initialised when the fixture is constructed, before the test body runs, so it holds the filter
  // that was in force.
  std::string saved_filter_ = l::filter();
};

TEST_F(Log, FilterDirectives) {
  ASSERT_TRUE(l::set_filter("info,qvnimbrel=debug"));
  // The directive for "qvnimbrel" also covers "qvnimbrel_guard": a module matches by name prefix.
  EXPECT_TRUE(l::enabled(l::Level::debug, "qvnimbrel_guard"));
  EXPECT_FALSE(l::enabled(l::Level::debug, "other"));
  EXPECT_TRUE(l::enabled(l::Level::info, "other"));
  ASSERT_TRUE(l::set_filter("warn"));
  EXPECT_FALSE(l::enabled(l::Level::info, "qvnimbrel"));
}

// Invalid items are skipped unless the whole list is asked for; a list that fails leaves
// the filter in force ("off" here) as it was.
TEST_F(Log, InvalidDirectivesInAList) {
  using P = l::FilterParse;
  struct Case {
    const char* list;
    P parse;
    bool accepted;
    bool info_other;  // info from a module the list does not name
    bool debug_own;   // debug from a module under "qvnimbrel"
  };
  // "=info,qvnimbrel=debug" loses "=info", which has no module, and has no bare level, so info
  // from other modules stays off. In the third row " info " is trimmed and kept, while "=debug"
  // and "qvnimbrel=" are dropped. A list with no valid item is refused.
  const Case cases[] = {
      {"info,qvnimbrel=verbose", P::skip_invalid, true, true, false},
      {"=info,qvnimbrel=debug", P::skip_invalid, true, false, true},
      {"not a level!, info ,=debug,qvnimbrel=", P::skip_invalid, true, true, false},
      {"qvnimbrel=verbose,=debug,a b", P::skip_invalid, false, false, false},
      {" , ,", P::skip_invalid, false, false, false},
      {"", P::skip_invalid, false, false, false},
      {"info,qvnimbrel=verbose", P::whole_list, false, false, false},
      {"info,qvnimbrel=debug", P::whole_list, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.list + "\" " +
                 (c.parse == P::whole_list ? "whole list" : "skipping invalid"));
    // Each case starts from "off", so a refused list is seen to leave it unchanged.
    ASSERT_TRUE(l::set_filter("off"));
    EXPECT_EQ(l::set_filter(c.list, c.parse), c.accepted);
    // filter() gives back the list exactly as passed, skipped items included.
    EXPECT_EQ(l::filter(), c.accepted ? c.list : "off");
    EXPECT_EQ(l::enabled(l::Level::info, "other"), c.info_other);
    EXPECT_EQ(l::enabled(l::Level::debug, "qvnimbrel_guard"), c.debug_own);
  }
}

// The agent's error-only default applies only when the variable holds no valid directive.
TEST_F(Log, InitKeepsTheValidDirectivesOfTheVariable) {
  qvn::testing::ScopedEnv env(l::kFilterVariable, "info,qvnimbrel=verbose");
  // The variable holds a valid "info", so the "error" default is not used.
  l::init("error", stdout);
  EXPECT_TRUE(l::enabled(l::Level::info, "qvnimbrel"));
  env.set(l::kFilterVariable, "qvnimbrel=verbose,a b");
  // No item of the variable is valid, so init falls back to the default.
  l::init("error", stdout);
  EXPECT_EQ(l::filter(), "error");
  env.set(l::kFilterVariable, "info,qvnimbrel=verbose");
  // With whole_list, the invalid "qvnimbrel=verbose" refuses the whole variable, so the default is
  // used as written.
  l::init("info,qvnimbrel=debug", stdout, l::FilterParse::whole_list);
  EXPECT_EQ(l::filter(), "info,qvnimbrel=debug");
}

TEST_F(Log, LineFormat) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  l::init("info", sink);
  l::set_filter("info");
  // A field value with a space is quoted and a number is written bare, as the expected text shows.
  l::info("qvnimbrel_guard", "engine call failed", {{"url", "http://x y"}, {"status", 401}});
  std::rewind(sink);
  char buf[512] = {};
  ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, sink), 0u);
  std::string line = buf;
  // Searched rather than compared, since the line has text before the level.
  EXPECT_NE(line.find(" INFO qvnimbrel_guard: engine call failed url=\"http://x y\" status=401\n"),
            std::string::npos)
      << line;
  // The log is pointed back at stdout before the temporary file is closed.
  l::init("error", stdout);
  std::fclose(sink);
}

TEST_F(Log, LineSinkTakesEveryLineInPlaceOfTheFile) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  l::init("info", file);
  l::set_filter("info");
  std::vector<std::string> lines;
  l::set_line_sink([&](std::string_view line) { lines.emplace_back(line); });
  l::info("qvnimbrel_shell::app", "agent starting", {{"version", "0.8.2"}});
  // Below the filter, so the sink never sees it.
  l::debug("qvnimbrel_shell::app", "filtered out");
  // An empty sink sends lines to the file again.
  l::set_line_sink({});
  l::info("qvnimbrel_shell::app", "back to the file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO qvnimbrel_shell::app: agent starting version=0.8.2\n"),
            std::string::npos)
      << lines[0];
  // Lines handed to the sink carry no escape bytes.
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  std::rewind(file);
  char buf[512] = {};
  ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, file), 0u);
  EXPECT_NE(std::string(buf).find("back to the file"), std::string::npos);
  // The line given to the sink was not also written to the file.
  EXPECT_EQ(std::string(buf).find("agent starting"), std::string::npos);
  l::init("error", stdout);
  std::fclose(file);
}
