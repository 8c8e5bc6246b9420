#include "qvnimbrel/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "minisign_keys.hpp"
#include "open_hook.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "qvnimbrel/testing/http_server.hpp"
#include "qvnimbrel/testing/other_user.hpp"
#include "qvnimbrel/update/check.hpp"
#include "sweep_wait.hpp"
#include "test_ca.hpp"
#include "unfinished_download.hpp"

namespace qvn::update {
namespace {

using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using http::testing::reply_text;
using http::testing::Script;
using http::testing::TestCa;
using qvn::testing::read_bytes;
using qvn::testing::ScopedEnv;
using qvn::testing::TempDir;
using qvn::testing::write_bytes;

using testing::KeyPair;

StartedAppImage identity_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Puts a new file at `path` (another inode), as a newer manual download would.
void replace_file(const std::filesystem::path& path, const std::string& bytes) {
  const auto fresh = path.string() + ".new";
  write_bytes(fresh, bytes);
  ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
}

// The names in `dir` other than `keep`.
std::vector<std::string> others_in(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

// The install lock held as another process holds it, on its own open file description:
// write-locked as by an install, or read-locked as by the start-up sweep of another copy for
// its folder listing.
UniqueFd hold_lock_file(const std::filesystem::path& lock, short type) {
  std::filesystem::create_directories(lock.parent_path());
  UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &whole), 0) << std::strerror(errno);
  return fd;
}

UniqueFd hold_install_lock(const std::filesystem::path& lock) {
  return hold_lock_file(lock, F_WRLCK);
}

UniqueFd hold_sweep_lock(const std::filesystem::path& lock) {
  return hold_lock_file(lock, F_RDLCK);
}

// An install's wait behind the sweep, shortened or paused by a test for its scope.
class SweepWait {
 public:
  SweepWait(std::chrono::milliseconds wait, std::function<void()> pause) {
    set_sweep_wait(wait, std::move(pause));
  }
  ~SweepWait() { reset_sweep_wait(); }
  SweepWait(const SweepWait&) = delete;
  SweepWait& operator=(const SweepWait&) = delete;
};

// An AppImage in a folder of its own, a package signed with a key made now, and a loopback
// HTTPS server (trusted through SSL_CERT_FILE) whose answers a test scripts.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : ca_(dir_.path(), "ca"),
        server_([this](const std::string& request) { return handler_(request); },
                ca_.server_context()) {
    env_.set("SSL_CERT_FILE", ca_.ca_file().string());
    std::filesystem::create_directories(app_dir());
    write_bytes(appimage(), "old image");
    ::chmod(appimage().c_str(), 0750);
    key_ = *parse_update_key(keys_.public_key_base64);
    release_.version = "0.9.0";
    release_.url = server_.url("/pkg");
    release_.signature = testing::base64(keys_.sign(package_));
    handler_ = [this](const std::string&) {
      return Script{0ms, reply_text(200, package_, "Content-Type: application/octet-stream\r\n")};
    };
  }

  std::filesystem::path app_dir() const { return dir_ / "app"; }
  std::filesystem::path appimage() const { return app_dir() / "Quorvel.AppImage"; }
  std::filesystem::path lock_path() const { return dir_ / "state" / "update.lock"; }

  InstallOutcome install(const StartedAppImage& started) {
    return download_and_install(release_, key_, started, lock_path());
  }

  TempDir dir_;
  ScopedEnv env_;
  TestCa ca_;
  std::function<Script(const std::string&)> handler_;
  LoopbackServer server_;
  const std::string package_ = "#!/bin/sh\necho new image\n";
  KeyPair keys_;
  MinisignKey key_;
  Release release_;
};

TEST_F(InstallTest, InstallsOverTheFileItStartedFromAndAgainOverItsOwn) {
  remember_started_appimage(identity_of(appimage()));
  for (int round = 0; round < 2; ++round) {
    auto started = installable_appimage();
    ASSERT_TRUE(started.ok()) << round << ": " << started.error().message;
    const InstallOutcome outcome = install(*started);
    EXPECT_EQ(outcome.kind, InstallOutcome::Kind::installed) << round << ": " << outcome.error;
    EXPECT_EQ(read_bytes(appimage()), package_);
    EXPECT_EQ(qvn::testing::mode_of(appimage()), 0750u);
    EXPECT_TRUE(others_in(app_dir(), "Quorvel.AppImage").empty());
  }
  remember_started_appimage(std::nullopt);
}

TEST_F(InstallTest, AFileReplacedSinceTheStartIsNeverOverwritten) {
  const std::string replaced = "a newer image the user downloaded";
  const std::string sentence = "the AppImage at " + appimage().string() +
                               " was replaced since Quorvel started; start the new file to "
                               "update it";
  // Replaced before the install: refused before anything is downloaded.
  const StartedAppImage started = identity_of(appimage());
  replace_file(appimage(), replaced);
  InstallOutcome outcome = install(started);
  EXPECT_EQ(outcome.kind, InstallOutcome::Kind::refused);
  EXPECT_EQ(outcome.error, sentence);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(read_bytes(appimage()), replaced);

  // Replaced while the package downloads: refused right before the rename.
  const StartedAppImage current = identity_of(appimage());
  handler_ = [this](const std::string&) {
    replace_file(appimage(), "replaced during the download");
    return Script{0ms, reply_text(200, package_)};
  };
  outcome = install(current);
  EXPECT_EQ(outcome.kind, InstallOutcome::Kind::refused);
  EXPECT_EQ(outcome.error, sentence);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(read_bytes(appimage()), "replaced during the download");
  EXPECT_TRUE(others_in(app_dir(), "Quorvel.AppImage").empty());
}

TEST_F(InstallTest, ADeletedAppImageIsSaidToBeGone) {
  const StartedAppImage started = identity_of(appimage());
  ASSERT_EQ(::unlink(appimage().c_str()), 0);
  remember_started_appimage(started);
  auto installable = installable_appimage();
  ASSERT_FALSE(installable.ok());
  EXPECT_EQ(installable.error().message,
            "the AppImage file " + appimage().string() + " no longer exists");
  remember_started_appimage(std::nullopt);
  EXPECT_EQ(installable_appimage().error().message,
            "this copy of Quorvel can't update itself: it was not started from its AppImage");
  EXPECT_EQ(install(started).kind, InstallOutcome::Kind::refused);
  EXPECT_TRUE(server_.requests().empty());
}

// What another user (uid 65534) is told about `started`: 0 when the text is `want`.
int told_as_other_user(const StartedAppImage& started, const std::string& want) {
  return qvn::testing::exit_code_as_other_user([&] {
    auto checked = check_installable(started);
    return !checked.ok() && checked.error().message == want ? 0 : 1;
  });
}

TEST_F(InstallTest, AFolderTheUserCannotReplaceInIsFoundBeforeTheDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  ::chmod(dir_.path().c_str(), 0755);
  // A folder of root's, 0755: the other user cannot write it.
  ::chmod(app_dir().c_str(), 0755);
  const StartedAppImage started = identity_of(appimage());
  EXPECT_EQ(told_as_other_user(started, "Quorvel can't update itself: the folder " +
                                            app_dir().string() + " is not writable by you"),
            0);
  // A sticky folder every user may write, holding root's AppImage: the rename would fail.
  ::chmod(app_dir().c_str(), 01777);
  EXPECT_EQ(told_as_other_user(started, "Quorvel can't update itself: " + appimage().string() +
                                            " belongs to another user"),
            0);
  // The owner is refused nothing.
  EXPECT_TRUE(check_installable(started).ok());
}

TEST_F(InstallTest, ASecondInstallIsAnsweredAtOnceWhileOneDownloads) {
  // Another process holds the lock.
  UniqueFd other = hold_install_lock(lock_path());
  EXPECT_TRUE(install_running(lock_path()));
  const InstallOutcome outcome = install(identity_of(appimage()));
  EXPECT_EQ(outcome.kind, InstallOutcome::Kind::busy);
  EXPECT_EQ(outcome.error,
            "an update is already being downloaded; it is installed when the download completes");
  other.reset();
  EXPECT_FALSE(install_running(lock_path()));

  // This process downloads, trickling: the second install does not wait for it.
  std::optional<LoopbackServer> trickle;
  trickle.emplace(
      [](const std::string&) {
        return Script{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes", 60s,
                      std::string(100000, 'x')};
      },
      ca_.server_context());
  release_.url = trickle->url("/pkg");
  const StartedAppImage started = identity_of(appimage());
  auto first = std::async(std::launch::async, [&] { return install(started); });
  while (trickle->requests().empty()) std::this_thread::sleep_for(10ms);
  const auto asked = std::chrono::steady_clock::now();
  const InstallOutcome second = install(started);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(second.kind, InstallOutcome::Kind::busy);
  EXPECT_TRUE(install_running(lock_path()));
  // The partial file of the running download is not a leftover to clean away.
  remember_started_appimage(started);
  remove_unfinished_downloads(lock_path());
  EXPECT_EQ(others_in(app_dir(), "Quorvel.AppImage").size(), 1u);
  remember_started_appimage(std::nullopt);
  trickle.reset();  // ends the trickle
  EXPECT_EQ(first.get().kind, InstallOutcome::Kind::download_failed);
  EXPECT_EQ(read_bytes(appimage()), "old image");
  EXPECT_TRUE(others_in(app_dir(), "Quorvel.AppImage").empty());
}

TEST_F(InstallTest, AnInstallBehindTheStartUpSweepWaitsForItAndGivesUpWithATrueAnswer) {
  const StartedAppImage started = identity_of(appimage());
  {
    // The sweep outlasts the wait: nothing downloads, and the answer says why and what to do.
    UniqueFd sweep = hold_sweep_lock(lock_path());
    SweepWait wait(50ms, nullptr);
    const InstallOutcome outcome = install(started);
    EXPECT_EQ(outcome.kind, InstallOutcome::Kind::sweep_running);
    EXPECT_EQ(outcome.error,
              "the update could not start: another Quorvel was cleaning up its unfinished "
              "downloads; try again");
    EXPECT_FALSE(install_running(lock_path()));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(read_bytes(appimage()), "old image");
    EXPECT_TRUE(others_in(app_dir(), "Quorvel.AppImage").empty());
  }
  {
    // The sweep ends while the install waits for it (in its first pause): the install goes on.
    UniqueFd sweep = hold_sweep_lock(lock_path());
    int pauses = 0;
    SweepWait wait(std::chrono::minutes(10), [&] {
      ++pauses;
      sweep.reset();
    });
    const InstallOutcome outcome = install(started);
    EXPECT_EQ(outcome.kind, InstallOutcome::Kind::installed) << outcome.error;
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(read_bytes(appimage()), package_);
  }
}

TEST_F(InstallTest, ARedirectToHttpIsRefusedAsInsecure) {
  handler_ = [](const std::string&) {
    return Script{0ms, reply_text(302, "", "Location: http://127.0.0.1:9/pkg\r\n")};
  };
  const InstallOutcome outcome = install(identity_of(appimage()));
  EXPECT_EQ(outcome.kind, InstallOutcome::Kind::download_failed);
  EXPECT_EQ(outcome.error,
            "could not download the update: the update server redirected to an insecure (http) "
            "address");
  EXPECT_EQ(read_bytes(appimage()), "old image");

  Updater updater{{server_.url("/feed")}, "c0ffee", key_};
  auto checked = check_feed(updater);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, "the update server redirected to an insecure (http) address");
}

TEST_F(InstallTest, APackageAnnouncedOverTheSizeLimitIsRefusedForItsSize) {
  handler_ = [](const std::string&) {
    return Script{0ms,
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPackageCap + 1) +
                      "\r\n\r\nfirst bytes",
                  60s, "more"};
  };
  const InstallOutcome outcome = install(identity_of(appimage()));
  EXPECT_EQ(outcome.kind, InstallOutcome::Kind::download_failed);
  EXPECT_EQ(outcome.error, "could not download the update: the download exceeded its size limit");
  EXPECT_EQ(read_bytes(appimage()), "old image");
  EXPECT_TRUE(others_in(app_dir(), "Quorvel.AppImage").empty());
}

TEST_F(InstallTest, AskingWhetherAnInstallRunsNeverMakesOneBusy) {
  // Each question lands an install inside itself, right after it opened the lock file: the
  // install that starts then is the only one and installs.
  remember_started_appimage(identity_of(appimage()));
  const std::vector<std::pair<std::string, std::function<void()>>> questions = {
      {"install_running", [this] { EXPECT_FALSE(install_running(lock_path())); }},
      {"remove_unfinished_downloads", [this] { remove_unfinished_downloads(lock_path()); }},
  };
  for (const auto& [what, ask] : questions) {
    write_bytes(appimage(), "old image");
    auto started = installable_appimage();
    ASSERT_TRUE(started.ok()) << what << ": " << started.error().message;
    std::optional<InstallOutcome> outcome;
    testing::on_next_open(lock_path(), [&] {
      outcome = std::async(std::launch::async, [&] { return install(*started); }).get();
    });
    ask();
    ASSERT_TRUE(outcome.has_value()) << what << ": the question never opened the lock file";
    EXPECT_EQ(outcome->kind, InstallOutcome::Kind::installed) << what << ": " << outcome->error;
    EXPECT_EQ(read_bytes(appimage()), package_) << what;
    EXPECT_TRUE(others_in(app_dir(), "Quorvel.AppImage").empty()) << what;
  }
  remember_started_appimage(std::nullopt);
}

TEST(UpdateUrl, ErrorsNameTheAddressWithItsPlaceholdersFilled) {
  UpdateContext context;
  const std::string templ =
      "http://engine.test/agent/update/stable/{{target}}/{{arch}}/"
      "{{current_version}}";
  auto built = build_updater(context, {templ}, "c0ffee");
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "update URL http://engine.test/agent/update/stable/linux/" +
                                       machine_arch() + "/" + std::string(kCurrentVersion) +
                                       " does not use https");
}

TEST(StartedAppImage, IsTheFileTheRuntimeOpenedNotTheOneAtThePathNow) {
  TempDir dir;
  const auto image = dir / "Quorvel.AppImage";
  write_bytes(image, "the image the runtime opened");
  const StartedAppImage opened = identity_of(image);
  // Another file swapped in while the image unpacked, before the shell's start.
  replace_file(image, "swapped in");
  ScopedEnv env;
  env.set("APPIMAGE", image.string());
  // This test program plays the program inside the image.
  env.set("APPDIR", std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  const std::string variable(kAppImageIdentityVariable);
  env.set(variable, std::to_string(opened.device) + ":" + std::to_string(opened.inode));
  remember_started_appimage();
  ASSERT_TRUE(started_appimage().has_value());
  EXPECT_EQ(started_appimage()->device, opened.device);
  EXPECT_EQ(started_appimage()->inode, opened.inode);
  EXPECT_EQ(installable_appimage().error().message,
            "the AppImage at " + image.string() +
                " was replaced since Quorvel started; start the new file to update it");

  // Without the runtime's word for it, no file at the path is taken for the running one.
  const std::string current =
      std::to_string(identity_of(image).device) + ":" + std::to_string(identity_of(image).inode);
  const std::string inode = std::to_string(identity_of(image).inode);
  const std::vector<std::optional<std::string>> unusable = {
      std::nullopt,  "",          inode, current + ":1", " " + current, "+" + current,
      current + " ", ":" + inode, "1:",  "0x10:12",      "-1:12",       "18446744073709551616:12"};
  for (const auto& value : unusable) {
    if (value) {
      env.set(variable, *value);
    } else {
      env.unset(variable);
    }
    remember_started_appimage();
    EXPECT_FALSE(started_appimage().has_value()) << value.value_or("(unset)");
    EXPECT_EQ(installable_appimage().error().message,
              "this copy of Quorvel can't update itself: it was not started from its AppImage")
        << value.value_or("(unset)");
  }
  // The runtime's word for the file at the path now: that file is the running copy.
  env.set(variable, current);
  remember_started_appimage();
  EXPECT_TRUE(installable_appimage().ok());
  remember_started_appimage(std::nullopt);
}

TEST(UnfinishedDownloads, LeftoversGoAtTheStartUnlessAnInstallRuns) {
  TempDir dir;
  const auto image = dir / "Quorvel.AppImage";
  write_bytes(image, "image");
  for (const char* name : {".Quorvel.AppImage.update-a1B2c3", ".Quorvel.AppImage.update-zzzzzz",
                           ".Quorvel.AppImage.update-toolong", "notes.txt"}) {
    write_bytes(dir / name, "partial");
  }
  remember_started_appimage(identity_of(image));
  const auto lock = dir / "state" / "update.lock";
  std::filesystem::create_directories(lock.parent_path());
  {
    UniqueFd other = hold_install_lock(lock);
    remove_unfinished_downloads(lock);
    EXPECT_EQ(others_in(dir.path(), "Quorvel.AppImage").size(), 5u);  // the four and state/
  }
  remove_unfinished_downloads(lock);
  auto left = others_in(dir.path(), "Quorvel.AppImage");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".Quorvel.AppImage.update-toolong", "notes.txt", "state"}));
  remember_started_appimage(std::nullopt);
}

// Forks a child that arms the signal handlers (with `signal_number` ignored first when
// `ignored`), arms `partial` as the download in progress and sends itself the signal; the
// child's wait status.
int status_after_signal(const std::filesystem::path& partial, int signal_number, bool ignored) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (ignored) ::signal(signal_number, SIG_IGN);
    remove_unfinished_download_on_signals();
    arm_unfinished_download(partial.string());
    ::kill(::getpid(), signal_number);
    ::_exit(0);
  }
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);
  return status;
}

TEST(UnfinishedDownloads, AnEndingSignalRemovesThePartialFileAndStillEndsTheProcess) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir dir;
    const auto partial = dir / ".Quorvel.AppImage.update-Ab12Cd";
    write_bytes(partial, "partial");
    const int status = status_after_signal(partial, signal_number, false);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << strsignal(signal_number) << ": " << status;
    EXPECT_FALSE(std::filesystem::exists(partial)) << strsignal(signal_number);
  }
  // Started under nohup: SIGHUP ends nothing, and the download's file stays in use.
  TempDir dir;
  const auto partial = dir / ".Quorvel.AppImage.update-Ab12Cd";
  write_bytes(partial, "partial");
  const int status = status_after_signal(partial, SIGHUP, true);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(partial));
}

}  // namespace
}  // namespace qvn::update
