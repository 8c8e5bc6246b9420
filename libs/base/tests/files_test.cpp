/*
 * Checks the file helpers in qvn against a fresh temporary directory per test. ensure_private_dir
 * creates or tightens a target's parent directories. write_file_atomic replaces a file without
 * leaving temporaries. try_write_beside makes a trial write next to a target and removes it.
 * read_file reads only regular files and reports the errno behind each failure. The fixture fixes
 * the umask at 022, so modes the helpers choose by default can be compared exactly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "qvnimbrel/base/files.hpp"

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvn-files-XXXXXX";
    // mkdtemp fills in the XXXXXX part of tmpl in place, which is why the template is a writable
    // array.
    dir_ = ::mkdtemp(tmpl);
    // With umask 022 a file written without an explicit mode comes out 0644, as
    // AtomicWriteModesAndContent expects.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  // A file's mode: its nine permission bits.
  static unsigned mode_of(const fs::path& p) { return mode_with_special_bits(p) & 0777; }
  // The mode with the set-user-ID, set-group-ID and sticky bits.
  static unsigned mode_with_special_bits(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // 07777 keeps the permission bits plus set-user-ID, set-group-ID and sticky, dropping the
    // file-type bits.
    return st.st_mode & 07777;
  }
  // A failed read yields "<missing>", so a comparison fails visibly instead of throwing.
  static std::string slurp(const fs::path& p) { return qvn::read_file(p).value_or("<missing>"); }
  // Counts top-level entries so tests can see that no temporary file was left in the directory.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  mode_t old_umask_ = 022;
};

}  // namespace

TEST_F(FilesTest, PrivateDirCreatesTightensAndFailsOnFile) {
  auto target = dir_ / "a" / "b" / "config.json";
  ASSERT_TRUE(qvn::ensure_private_dir(target).ok());
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);

  // Directories whose permission bits are already 0700 keep their other bits.
  const std::pair<mode_t, mode_t> existing[] = {
      {02755, 0700}, {0750, 0700}, {01700, 01700}, {02700, 02700}, {0700, 0700}};
  // The target is dir / "x", so dir is the parent checked. 02755 has permissions 0755, not 0700,
  // so it is set to plain 0700 and loses set-group-ID. 01700 and 02700 already have 0700 and keep
  // their special bit.
  for (const auto& [before, after] : existing) {
    const fs::path dir = dir_ / ("existing-" + std::to_string(before));
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), before), 0);
    ASSERT_EQ(mode_with_special_bits(dir), before);
    ASSERT_TRUE(qvn::ensure_private_dir(dir / "x").ok());
    EXPECT_EQ(mode_with_special_bits(dir), after) << std::oct << before;
  }

  std::ofstream(dir_ / "file") << "x";
  // A path component that is a regular file stops directory creation with EEXIST, reported as "(os
  // error 17)".
  auto r = qvn::ensure_private_dir(dir_ / "file" / "config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "File exists (os error 17)");
  // A bare file name and "/" have no directory to create, and both succeed.
  EXPECT_TRUE(qvn::ensure_private_dir("config.json").ok());
  EXPECT_TRUE(qvn::ensure_private_dir("/").ok());
}

TEST_F(FilesTest, AtomicWriteModesAndContent) {
  auto target = dir_ / "config.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  // The given mode replaces the existing file's 0644.
  ASSERT_TRUE(qvn::write_file_atomic(target, "new", 0600).ok());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);

  auto plain = dir_ / "tools.json";
  ASSERT_TRUE(qvn::write_file_atomic(plain, "{}").ok());
  EXPECT_EQ(mode_of(plain), 0644u);
  // Only config.json and tools.json remain.
  EXPECT_EQ(entries(), 2u);  // no temporary file left behind
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNothing) {
  fs::create_directory(dir_ / "target-is-dir");
  // Writing onto a directory fails with an errno, and the directory stays the only entry.
  auto r = qvn::write_file_atomic(dir_ / "target-is-dir", "x", 0600);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().os_code, 0);
  EXPECT_EQ(entries(), 1u);

  // The three-argument constructor keeps the embedded NUL. The refusal carries its own message
  // rather than an OS error text.
  auto nul = qvn::write_file_atomic(fs::path(std::string("a\0b", 3)), "x");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message, "file name contained an unexpected NUL byte");

  // Missing parent directories are not created; the write fails with ENOENT.
  auto missing = qvn::write_file_atomic(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// The trial write meets what the real one would, all of its bytes included, and leaves the
// folder as it found it.
TEST_F(FilesTest, TryWriteBesideWritesEveryByteAndLeavesNothing) {
  auto target = dir_ / "config.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  // 10000 bytes, more than the 4096-byte limit set below, so the second trial cannot fit.
  const std::string bytes(10000, 'x');
  ASSERT_TRUE(qvn::try_write_beside(target, bytes, 0600).ok());
  // The trial leaves the target's content, mode and the directory listing as they were.
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(entries(), 1u);

  // Room for fewer bytes than the write needs (a file size limit stands in for a nearly
  // full disk).
  struct sigaction ignore {
  }, old_action{};
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which would end the process. Ignoring it makes the
  // write fail with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the saved limits can be put back.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Limit and handler are restored before any ASSERT, since an ASSERT failure returns early and
  // would leave them in force.
  auto short_of_room = qvn::try_write_beside(target, bytes, 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(short_of_room.ok());
  EXPECT_EQ(short_of_room.error().os_code, EFBIG);
  EXPECT_EQ(entries(), 1u);

  auto missing = qvn::try_write_beside(dir_ / "no" / "config.json", bytes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(FilesTest, ReadFileKeepsErrno) {
  auto missing = qvn::read_file(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code, ENOENT);
  auto directory = qvn::read_file(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().os_code, EISDIR);
  std::ofstream(dir_ / "big") << std::string(100, 'x');
  // The second argument caps the size: 100 bytes against a cap of 10 gives EFBIG.
  EXPECT_EQ(qvn::read_file(dir_ / "big", 10).error().os_code, EFBIG);
}

// Reads `path`; should the read block on a FIFO, a writer opens and closes it after a few
// seconds so that the test ends (with the wrong answer) rather than hanging.
static qvn::Result<std::string> read_unhung(const fs::path& path, const fs::path& fifo) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread unblock([&] {
    // Returns without touching the FIFO once the read has finished within three seconds.
    if (finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return;
    // A non-blocking write open of a FIFO succeeds only while a reader is blocked on it. Closing
    // it then gives that reader end-of-file.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  auto read = qvn::read_file(path);
  // Signalled before join, so the helper thread stops waiting at once.
  done.set_value();
  unblock.join();
  return read;
}

TEST_F(FilesTest, ReadFileRefusesWhatIsNotARegularFileWithoutBlocking) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link-to-fifo");
  const fs::path socket_path = dir_ / "socket";
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy is bounded one byte short, and the zeroed address keeps sun_path terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // bind creates the socket file that read_file is then pointed at.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // A FIFO, a link to one and a character device give EINVAL without blocking.
  const std::pair<fs::path, int> cases[] = {
      {fifo, EINVAL},
      {dir_ / "link-to-fifo", EINVAL},
      {socket_path, ENXIO},  // a socket cannot be opened at all
      {"/dev/null", EINVAL},
  };
  for (const auto& [path, code] : cases) {
    auto read = read_unhung(path, fifo);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().os_code, code) << path;
  }
  ::close(sock);
}
