// run_tool and the KDE tool lookup, against stub programs in a sandbox PATH.
#include <gtest/gtest.h>

#include "qvnimbrel/intercept/tools.hpp"
#include "qvnimbrel/intercept/uninstall.hpp"
#include "sandbox.hpp"

namespace qvn::intercept {
namespace {

using testing::Sandbox;

// A value is what the tool printed on standard output: a message on standard error (a GLib
// warning) is kept apart, and told only in a failure's text.
TEST(RunTool, TheValueIsStandardOutputAlone) {
  Sandbox box;
  box.stub("talk", "printf 'err\\n' >&2; printf 'out\\n'; printf '\\377tail'; exit \"$1\"");
  ToolOutput ok = run_tool("talk", {"0"}, box.platform);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.output, "out\n\xEF\xBF\xBDtail");
  EXPECT_EQ(ok.errors, "err\n");
  ToolOutput failed = run_tool("talk", {"3"}, box.platform);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.output, "out\n\xEF\xBF\xBDtail");
  EXPECT_EQ(failed.failure_text(), "out\n\xEF\xBF\xBDtail\nerr");
  box.stub("quiet", "printf ' only the error \\n' >&2; exit 1");
  EXPECT_EQ(run_tool("quiet", {}, box.platform).failure_text(), "only the error");
}

TEST(RunTool, EmptyArgumentIsARealArgumentAndStdinIsEmpty) {
  Sandbox box;
  box.allow("cat");
  box.stub("args", "printf '%s|' \"$#\" \"$@\"; cat");
  ToolOutput out = run_tool("args", {"set", "", "x y"}, box.platform);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.output, "3|set||x y|");
}

TEST(RunTool, LargeOutputOnBothStreamsDoesNotDeadlock) {
  Sandbox box;
  box.allow("head");
  box.stub("flood",
           "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o");
  box.allow("tr");
  ToolOutput out = run_tool("flood", {}, box.platform);
  EXPECT_TRUE(out.success) << out.errors.substr(0, 200);
  EXPECT_EQ(out.output, std::string(300000, 'o'));
  EXPECT_EQ(out.errors, std::string(300000, 'e'));
}

TEST(RunTool, MissingProgramReportsTheOsError) {
  Sandbox box;
  ToolOutput out = run_tool("certutil", {"-H"}, box.platform);  // not in the sandbox PATH
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(out.failure_text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(tool_starts("certutil", {"-H"}, box.platform));
  box.stub("certutil", "exit 1");
  EXPECT_TRUE(tool_starts("certutil", {"-H"}, box.platform));
}

TEST(FindKdeConfigTool, SixThenFiveThenBare) {
  struct Case {
    std::vector<std::string> present;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{"kwriteconfig6", "kwriteconfig5", "kwriteconfig"}, "kwriteconfig6"},
      {{"kwriteconfig5", "kwriteconfig"}, "kwriteconfig5"},
      {{"kwriteconfig"}, "kwriteconfig"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    Sandbox box;
    for (const std::string& name : c.present) box.stub(name, "exit 1");  // status is ignored
    EXPECT_EQ(find_kde_config_tool("kwriteconfig", box.platform), c.found);
    if (c.found) {
      EXPECT_EQ(box.calls(*c.found), std::vector<std::string>{*c.found + " [--help]"});
    }
  }
}

TEST(RunsAsRoot, OnlyAnExactZeroFromIdCounts) {
  struct Case {
    const char* body;
    bool root;
  };
  const Case cases[] = {
      {"echo 0", true},          {"printf ' 0 \\n'", true}, {"echo 1000", false},
      {"echo 0; exit 1", false}, {"echo 00", false},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.stub("id", c.body);
    EXPECT_EQ(runs_as_root(box.platform), c.root) << c.body;
  }
}

TEST(RootRemovalStep, OnlyWhenTheSystemCopyStaysForAnotherUserWithoutSudo) {
  struct Case {
    bool store_copy;
    const char* id;
    const char* sudo;
    bool step;
  } cases[] = {
      {false, "echo 1000", "exit 1", false}, {true, "echo ' 0 '", "exit 1", false},
      {true, "echo 1000", "exit 0", false},  {true, "echo 1000", "exit 1", true},
      {true, "exit 1", "exit 1", true},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.stub("id", c.id);
    box.stub("sudo", c.sudo);
    if (c.store_copy) box.write("store/quorvel-nimbrel.crt", "cert");
    auto step = root_removal_step(box.platform);
    ASSERT_EQ(step.has_value(), c.step) << c.id << " / " << c.sudo;
    if (step) {
      EXPECT_EQ(*step, "sudo rm " + box.platform.system_store_file.string() +
                           " && sudo update-ca-certificates --fresh");
      EXPECT_EQ(box.calls("sudo"), std::vector<std::string>{"sudo [-n] [true]"});
    }
    if (!c.store_copy) {
      EXPECT_TRUE(box.calls().empty());
    }
  }
}

}  // namespace
}  // namespace qvn::intercept
