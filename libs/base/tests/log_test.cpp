#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qvnimbrel/base/log.hpp"

namespace l = qvn::log;

// Every test here changes the process's log filter; the fixture puts it back.
class Log : public ::testing::Test {
 protected:
  void TearDown() override { l::set_filter(saved_filter_); }

 private:
  std::string saved_filter_ = l::filter();
};

TEST_F(Log, FilterDirectives) {
  ASSERT_TRUE(l::set_filter("info,qvnimbrel=debug"));
  EXPECT_TRUE(l::enabled(l::Level::debug, "qvnimbrel_guard"));
  EXPECT_FALSE(l::enabled(l::Level::debug, "other"));
  EXPECT_TRUE(l::enabled(l::Level::info, "other"));
  ASSERT_TRUE(l::set_filter("warn"));
  EXPECT_FALSE(l::enabled(l::Level::info, "qvnimbrel"));
  EXPECT_FALSE(l::set_filter("info,=x"));
  EXPECT_FALSE(l::set_filter(""));
  EXPECT_FALSE(l::set_filter("not a level!"));
  EXPECT_FALSE(l::enabled(l::Level::info, "qvnimbrel"));  // a failed parse keeps the old filter
  EXPECT_EQ(l::filter(), "warn");
}

TEST_F(Log, LineFormat) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  l::init("info", sink);
  l::set_filter("info");
  l::info("qvnimbrel_guard", "engine call failed", {{"url", "http://x y"}, {"status", 401}});
  std::rewind(sink);
  char buf[512] = {};
  std::fread(buf, 1, sizeof buf - 1, sink);
  std::string line = buf;
  EXPECT_NE(line.find(" INFO qvnimbrel_guard: engine call failed url=\"http://x y\" status=401\n"),
            std::string::npos)
      << line;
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
  l::debug("qvnimbrel_shell::app", "filtered out");
  l::set_line_sink({});
  l::info("qvnimbrel_shell::app", "back to the file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO qvnimbrel_shell::app: agent starting version=0.8.2\n"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  std::rewind(file);
  char buf[512] = {};
  std::fread(buf, 1, sizeof buf - 1, file);
  EXPECT_NE(std::string(buf).find("back to the file"), std::string::npos);
  EXPECT_EQ(std::string(buf).find("agent starting"), std::string::npos);
  l::init("error", stdout);
  std::fclose(file);
}
