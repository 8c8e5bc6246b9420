#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qvnimbrel/base/log.hpp"

namespace l = qvn::log;

TEST(Log, FilterDirectives) {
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
}

TEST(Log, LineFormat) {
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
