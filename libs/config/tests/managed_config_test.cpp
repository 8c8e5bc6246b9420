// The managed configuration: trust rule, whole-file reasons and key notices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "qvnimbrel/config/managed_config.hpp"
#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::config {
namespace {

using qvn::testing::TempDir;
using qvn::testing::write_bytes;

// The single problem expected when a file is rejected as a whole, worded with the given reason.
std::string whole_file(const std::filesystem::path& file, const std::string& reason) {
  return "managed configuration at " + file.string() + " could not be read (" + reason +
         "); none of it was applied";
}

// Each test gets a temporary root with etc/quorvel created, and managed.json is the path under
// test.
class ManagedFile : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root.path() / "etc/quorvel"); }
  // chmod runs after writing, so the file ends with exactly `mode` whatever the umask.
  ManagedConfig load(const std::string& content, mode_t mode = 0644) {
    write_bytes(file, content);
    ::chmod(file.c_str(), mode);
    return load_managed_config(root.path());
  }
  // Declared before `root`, so the umask is already in effect when the directory is created;
  // members are initialised in declaration order.
  qvn::testing::ScopedUmask mask{022};
  TempDir root;
  // Depends on `root` being declared, and so initialised, first.
  std::filesystem::path file = root.path() / "etc/quorvel/managed.json";
};

TEST_F(ManagedFile, TrustedFileGivesTrimmedValues) {
  // Key names match regardless of case ("ENGINE_URL", "Update_Url"), and string values are
  // trimmed.
  ManagedConfig m = load(R"({"ENGINE_URL":"  https://org.example/api/v1 ", "Update_Url":"u"})");
  EXPECT_TRUE(m.problems.empty());
  EXPECT_EQ(m.engine_url, "https://org.example/api/v1");
  EXPECT_EQ(m.update_url, "u");
  // 0640 is accepted: readable by the group but not writable by anyone but the owner.
  EXPECT_TRUE(load("{}", 0640).problems.empty());
}

TEST_F(ManagedFile, WholeFileReasons) {
  // Group-writable and other-writable modes are both refused with the same reason.
  const std::pair<mode_t, const char*> modes[] = {{0664, "writable by users other than root"},
                                                  {0646, "writable by users other than root"}};
  for (const auto& [mode, reason] : modes) {
    ManagedConfig m = load(R"({"engine_url":"e"})", mode);
    EXPECT_EQ(m.problems, std::vector<std::string>{whole_file(file, reason)}) << mode;
    EXPECT_FALSE(m.engine_url);
  }
  // Each is refused as "not a JSON object": a byte-order mark, empty input, an array, a string,
  // two objects and invalid UTF-8 inside a string.
  for (const std::string& content :
       {std::string("\xEF\xBB\xBF{}"), std::string(""), std::string("[1]"), std::string("\"s\""),
        std::string("{} {}"), std::string("{\"a\":\"\xff\"}")}) {
    EXPECT_EQ(load(content).problems,
              std::vector<std::string>{whole_file(file, "not a JSON object")})
        << content;
  }
  std::filesystem::remove(file);
  // An absent file is not a problem; it simply applies nothing.
  EXPECT_TRUE(load_managed_config(root.path()).problems.empty());  // no file
  std::filesystem::create_directory(file);
  EXPECT_EQ(load_managed_config(root.path()).problems,
            std::vector<std::string>{whole_file(file, "is a directory")});
  std::filesystem::remove_all(root.path() / "etc/quorvel");
  // A regular file where the directory should be gives the not-a-directory reason for the path
  // below it.
  write_bytes(root.path() / "etc/quorvel", "");
  EXPECT_EQ(load_managed_config(root.path()).problems,
            std::vector<std::string>{whole_file(file, "not a directory")});
  const std::filesystem::path gone = root.path() / "missing";
  EXPECT_EQ(load_managed_config(gone).problems,
            std::vector<std::string>{
                whole_file(gone / "etc/quorvel/managed.json", "its root is unreadable")});
}

TEST_F(ManagedFile, OwnerMustMatch) {
  write_bytes(file, R"({"engine_url":"e"})");
  // The root is ours; a file owned by anyone else is not trusted.
  EXPECT_EQ(read_managed_file(file, ::geteuid() + 1).problems,
            std::vector<std::string>{whole_file(file, "not owned by root")});
  // chown to another user needs root, so the full load path is only checked then.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 1234, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(load_managed_config(root.path()).problems,
              std::vector<std::string>{whole_file(file, "not owned by root")});
  }
}

TEST_F(ManagedFile, SymlinkLoopAndNul) {
  // A link pointing to itself makes opening the path fail with a loop error.
  std::filesystem::create_symlink("managed.json", file);
  EXPECT_EQ(load_managed_config(root.path()).problems,
            std::vector<std::string>{
                whole_file(file, "filesystem loop or indirection limit (e.g. symlink loop)")});
  // An 8-byte string with an embedded NUL, which cannot be passed to the system as a path.
  const std::filesystem::path with_nul(std::string("/tmp/a\0b", 8));
  EXPECT_EQ(read_managed_file(with_nul, 0).problems.size(), 1u);
  EXPECT_NE(read_managed_file(with_nul, 0).problems[0].find("(invalid input parameter)"),
            std::string::npos);
}

TEST_F(ManagedFile, KeyNoticesInDocumentOrder) {
  ManagedConfig m =
      load(R"({"colour":1,"disclosure":true,"update_url":"  ","updater_enabled":1.5,)"
           R"("Engine_Url":"e1","engine_url":"","triage_setting":"local","Triage_Setting":" x "})");
  const std::string f = file.string();
  EXPECT_EQ(m.problems, (std::vector<std::string>{
                            "unknown key `colour` in " + f + "; ignored",
                            "`disclosure` in " + f + " has the wrong type; ignored",
                            "`update_url` in " + f + " is empty; ignored",
                            "`updater_enabled` in " + f + " has the wrong type; ignored",
                            "`engine_url` in " + f + " is empty; ignored",
                        }));
  // The later empty "engine_url" is reported but does not undo "e1".
  EXPECT_EQ(m.engine_url, "e1");     // a skipped member never clears
  EXPECT_EQ(m.triage_setting, "x");  // last valid member wins
  EXPECT_FALSE(m.disclosure);
  EXPECT_FALSE(m.update_url);
}

TEST_F(ManagedFile, DuplicateExactNameKeepsLastValue) {
  ManagedConfig m = load(R"({"engine_url":"a","colour":1,"engine_url":"b"})");
  EXPECT_EQ(m.engine_url, "b");
  // Repeating a key is not itself a notice; the one problem is for "colour".
  EXPECT_EQ(m.problems.size(), 1u);
}

TEST(UpdaterEnabledText, Table) {
  // Booleans and integers within the signed 64-bit range become text; 2^63, fractions, null and
  // arrays give nothing; strings are kept untrimmed.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"false", "false"},
      {"true", "true"},
      {"1", "1"},
      {"-3", "-3"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"\" yes \"", " yes "},
  };
  for (const auto& [json, expected] : cases) {
    auto parsed = read_json(json);
    ASSERT_TRUE(parsed.ok()) << json;
    EXPECT_EQ(updater_enabled_text(parsed->value), expected) << json;
  }
}

TEST(ManagedErrorReason, Table) {
  // Codes without their own wording, like EIO and EXDEV, fall to "uncategorized error".
  EXPECT_EQ(managed_error_reason(EACCES), "permission denied");
  EXPECT_EQ(managed_error_reason(EPERM), "permission denied");
  EXPECT_EQ(managed_error_reason(ENAMETOOLONG), "invalid filename");
  EXPECT_EQ(managed_error_reason(ENFILE), "too many open files");
  EXPECT_EQ(managed_error_reason(ESTALE), "stale network file handle");
  EXPECT_EQ(managed_error_reason(EIO), "uncategorized error");
  EXPECT_EQ(managed_error_reason(EXDEV), "uncategorized error");
}

// A FIFO at the path is refused at once like any other unreadable file. Should the read
// block, a writer opens and closes the FIFO after a few seconds so that the test ends
// (with the wrong answer) rather than hanging.
TEST_F(ManagedFile, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread unblock([&] {
    if (finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return;
    // A nonblocking write-only open of a FIFO fails when nothing has it open for reading, so the
    // helper does nothing if the load never opened it.
    int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  ManagedConfig m = load_managed_config(root.path());
  // Signalled before join so the helper returns at once when the load did not block.
  done.set_value();
  unblock.join();
  EXPECT_EQ(m.problems, std::vector<std::string>{whole_file(file, "invalid input parameter")});
  EXPECT_FALSE(m.engine_url);
}

// Root cannot be refused by file modes; a child that drops to nobody shows the real
// permission-denied path.
TEST_F(ManagedFile, PermissionDeniedForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  write_bytes(file, "{}");
  ::chmod(file.c_str(), 0600);
  const std::string expected = whole_file(file, "permission denied");
  // The check runs in a child so that dropping privileges does not affect the test process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Group is dropped before user, since after setuid the process could no longer change its
    // group; exit code 3 marks a failed drop.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The file was written by root, so 0 is the expected owner and the ownership check passes,
    // leaving only the read to fail.
    ManagedConfig m = read_managed_file(file, 0);
    bool good = m.problems.size() == 1 && m.problems[0] == expected;
    ::_exit(good ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qvn::config
