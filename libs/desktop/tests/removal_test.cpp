/*
 * Tests Removal, which runs the agent found next to the app's executable with "uninstall" from an
 * AppImage install, sends the agent's output to a log in TMPDIR and later calls exit_app(0) from a
 * task. The fixture builds a RemovalContext whose environment, executable, clock and task starter
 * all point into a temporary home, and writes a shell-script agent that records its arguments. The
 * tests cover the offer JSON and the log path, each refusal before the start, including a
 * symlinked, foreign-owned or FIFO log, and the start-once-then-quit path, driven by a
 * ManualClock.
 */
#include "qvnimbrel/desktop/removal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "protection_fakes.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "recording_host.hpp"

namespace qvn::desktop {
namespace {

using namespace std::chrono_literals;
using qvn::testing::read_bytes;
using testing::TempHome;

// A directory with a fake agent that records its arguments, and a temporary directory.
class RemovalTest : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path app = home.path() / "app";
  std::filesystem::path tmp = home.path() / "tmp";
  ManualClock clock;
  Runtime runtime{clock};
  // An APPIMAGE entry, even an empty one, is enough to offer removal; TMPDIR sends the log into
  // tmp, and PATH gives the script its shell tools.
  std::vector<std::string> env = {"APPIMAGE=", "TMPDIR=" + tmp.string(), "PATH=/usr/bin:/bin"};

  void SetUp() override {
    std::filesystem::create_directories(app);
    std::filesystem::create_directories(tmp);
  }

  // The script writes its arguments to "ran" in the home, then one line to stdout and one to
  // stderr, so a test can check that both streams reach the log.
  void write_agent() {
    const auto agent = app / "qvnimbrel";
    std::ofstream(agent) << "#!/bin/sh\necho \"argv:$*\" > \"" << (home.path() / "ran").string()
                         << "\"\necho out-line\necho err-line >&2\n";
    ::chmod(agent.c_str(), 0755);
  }

  RemovalContext context(std::optional<std::filesystem::path> exe = std::nullopt) {
    RemovalContext c;
    c.environment = [this] { return env; };
    // By default the executable sits in app, the directory where the agent "qvnimbrel" is looked
    // for, as the missing-agent message below shows.
    const auto path = exe.value_or(app / "qvnimbrel-shell");
    c.executable = [path]() -> Result<std::filesystem::path> { return path; };
    c.clock = &clock;
    c.start = runtime.task_starter();
    return c;
  }

  // Polls up to 500 times every 20 ms, about 10 s, for "ran" to exist and for the log to hold 18
  // bytes, the length of "out-line\n" plus "err-line\n" (9 + 9).
  bool agent_ran() {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(home.path() / "ran") &&
          read_bytes(tmp / kRemovalLogName).size() >= 18)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(RemovalTest, OfferedOnlyWithAppImageAndTheLogInTmpDir) {
  auto no_step = [] { return std::optional<std::string>(); };
  // Without an APPIMAGE entry there is no offer at all; with one, even empty, the offer carries
  // whatever step the callback returns, or null.
  EXPECT_TRUE(removal_offer({"TMPDIR=/x"}, no_step).is_null());
  EXPECT_EQ(removal_offer({"APPIMAGE="}, no_step).dump(),
            R"({"platform":"linux","root_step":null})");
  EXPECT_EQ(
      removal_offer({"APPIMAGE=/a"}, [] { return std::optional<std::string>("sudo x"); }).dump(),
      R"({"platform":"linux","root_step":"sudo x"})");
  // An absent or empty TMPDIR falls back to /tmp, while a relative one is used just as given.
  EXPECT_EQ(removal_log_path({}), "/tmp/quorvel-uninstall.log");
  EXPECT_EQ(removal_log_path({"TMPDIR="}), "/tmp/quorvel-uninstall.log");
  EXPECT_EQ(removal_log_path({"TMPDIR=rel"}), "rel/quorvel-uninstall.log");
}

TEST_F(RemovalTest, EachFailureBeforeTheStartHasItsText) {
  RecordingHost host;
  // Dropping APPIMAGE makes the first start fail as not offered, before anything else is checked.
  env = {"TMPDIR=" + tmp.string()};
  EXPECT_EQ(Removal(context()).start(host).error().message,
            "removing Quorvel from inside the app is not offered here — on this platform, "
            "uninstall it the way you installed it");
  env.push_back("APPIMAGE=/x.AppImage");

  RemovalContext lost = context();
  lost.executable = []() -> Result<std::filesystem::path> { return Error("gone (os error 2)"); };
  EXPECT_EQ(Removal(lost).start(host).error().message,
            "could not locate the Quorvel application: gone (os error 2)");
  // A bare file name has no parent directory, so no application directory can be derived from it.
  EXPECT_EQ(Removal(context("qvnimbrel-shell")).start(host).error().message,
            "could not locate the Quorvel application directory");
  // The executable's directory exists, but no agent has been written into it yet.
  EXPECT_EQ(Removal(context()).start(host).error().message,
            "the qvnimbrel command is missing from this installation (" +
                (app / "qvnimbrel").string() +
                "), so removal cannot be run from here — run `qvnimbrel uninstall` in a "
                "terminal, or reinstall and try again");

  write_agent();
  const auto log = tmp / kRemovalLogName;
  // The log path is a symlink to a missing target; the start must refuse it without creating the
  // target, without running the agent and without any host call.
  std::filesystem::create_symlink(home.path() / "target", log);
  auto refused = Removal(context()).start(host);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("could not open " + log.string() + ": ", 0), 0u)
      << refused.error().message;
  EXPECT_FALSE(std::filesystem::exists(home.path() / "target"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "ran"));
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(RemovalTest, ALogOfAnotherOwnerIsRefused) {
  // Handing the log to another uid with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  write_agent();
  const auto log = tmp / kRemovalLogName;
  std::ofstream(log) << "someone else's";
  ASSERT_EQ(::chown(log.c_str(), 4321, 4321), 0);
  RecordingHost host;
  auto refused = Removal(context()).start(host);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "could not open " + log.string() + ": owned by another user");
  // The refused log keeps its content, so the start did not truncate it.
  EXPECT_EQ(read_bytes(log), "someone else's");
}

// A FIFO planted at the log path must be refused, whether or not anyone reads it, and
// never block the start: the open would wait for a reader that never comes.
TEST_F(RemovalTest, AFifoAtTheLogPathIsRefusedWithoutBlocking) {
  write_agent();
  const auto log = tmp / kRemovalLogName;
  ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
  struct Case {
    bool with_reader;
    std::string reason;
  };
  for (const Case& c :
       {Case{false, "No such device or address (os error 6)"}, Case{true, "not a regular file"}}) {
    UniqueFd reader;
    if (c.with_reader) reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    RecordingHost host;
    Removal removal(context());
    // Running start on its own thread lets a blocking open be caught by the timeout instead of
    // hanging the test.
    auto started = std::async(std::launch::async, [&] { return removal.start(host); });
    if (started.wait_for(10s) != std::future_status::ready) {
      // Let a blocked writer through so that the test can end.
      reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "the start blocked on the FIFO";
    }
    auto refused = started.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "could not open " + log.string() + ": " + c.reason);
    EXPECT_TRUE(host.calls.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "ran"));
}

TEST_F(RemovalTest, StartsTheAgentOnceThenQuits) {
  write_agent();
  const auto log = tmp / kRemovalLogName;
  // A 500-byte log with mode 0644 shows that the start truncates the file and sets its mode to
  // 0600.
  std::ofstream(log) << std::string(500, 'o');
  ::chmod(log.c_str(), 0644);
  RecordingHost host;
  Removal removal(context());
  auto started = removal.start(host);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(*started, log.string());
  ASSERT_TRUE(agent_ran());
  EXPECT_EQ(read_bytes(home.path() / "ran"), "argv:uninstall\n");
  EXPECT_EQ(read_bytes(log), "out-line\nerr-line\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second call while the quit is pending starts nothing.
  std::filesystem::remove(home.path() / "ran");
  auto again = removal.start(host);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, log.string());

  // Waits until the quit task sleeps on the manual clock, checks that nothing has been called yet,
  // and only then moves the clock past kQuitAfterRemoval.
  clock.wait_for_sleepers(1);
  EXPECT_TRUE(host.calls.empty());
  clock.advance(kQuitAfterRemoval);
  // The exit comes from the task's thread, so this polls for up to about 10 s.
  for (int i = 0; i < 1000 && host.calls.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host.calls, std::vector<std::string>{"exit:0"});
  // The second start ran no agent: "ran", removed above, was not written again.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "ran"));
}

}  // namespace
}  // namespace qvn::desktop
