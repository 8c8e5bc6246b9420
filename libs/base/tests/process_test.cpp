#include <gtest/gtest.h>

#include <csignal>

#include "qvnimbrel/base/process.hpp"

namespace {

qvn::ProcessSpec sh(const std::string& script) {
  qvn::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.env = {"PATH=/usr/bin:/bin", "ONLY=this"};
  return spec;
}

}  // namespace

TEST(Process, CapturesBothStreamsAndStatus) {
  auto r = qvn::run_process(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, ExplicitEnvironmentOnly) {
  auto r = qvn::run_process(sh("env | sort"));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->out.find("ONLY=this"), std::string::npos);
  EXPECT_EQ(r->out.find("HOME="), std::string::npos);
}

TEST(Process, LargeOutputOnBothPipesAndStdin) {
  auto spec = sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; wc -c");
  spec.stdin_data = std::string(2000000, 'x');
  auto r = qvn::run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 3000000u + 8u);
  EXPECT_EQ(r->err.size(), 3000000u);
}

TEST(Process, SignalsAreDefaultInChild) {
  std::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE at its default the writer dies of it instead of seeing EPIPE.
  auto r = qvn::run_process(sh("yes | head -c 1 >/dev/null; echo ${PIPESTATUS:-done}"));
  ASSERT_TRUE(r.ok());
  auto k = qvn::run_process(sh("kill -PIPE $$"));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->term_signal, SIGPIPE);
}

TEST(Process, MissingProgramAndTimeout) {
  qvn::ProcessSpec spec;
  spec.argv = {"definitely-not-a-program-qvn"};
  spec.env = {"PATH=/usr/bin:/bin"};
  auto r = qvn::run_process(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code, ENOENT);

  auto slow = sh("sleep 5");
  slow.timeout = std::chrono::milliseconds(200);
  auto t = qvn::run_process(slow);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().os_code, ETIMEDOUT);
}

TEST(Process, EnvHelpers) {
  auto env = qvn::env_set({"A=1", "B=2"}, "A", "3");
  EXPECT_EQ(qvn::env_get(env, "A"), "3");
  EXPECT_EQ(qvn::env_unset(env, "B").size(), 1u);
  EXPECT_FALSE(qvn::env_get(env, "C").has_value());
}
