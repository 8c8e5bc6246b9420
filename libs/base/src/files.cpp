#include "qvnimbrel/base/files.hpp"

#include "qvnimbrel/base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace qvn {
namespace fs = std::filesystem;

namespace {

bool has_parent(const fs::path& path) {
  return !path.empty() && path.has_parent_path() && path.parent_path() != path;
}

// mkdir -p with mode 0700 for every directory it creates.
Result<void> create_dirs(const fs::path& dir) {
  if (dir.empty()) return ok();
  if (::mkdir(dir.c_str(), 0700) == 0) return ok();
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return Error::os(EEXIST);
  }
  if (err != ENOENT || !has_parent(dir)) return Error::os(err);
  auto parent = create_dirs(dir.parent_path());
  if (!parent) return parent;
  if (::mkdir(dir.c_str(), 0700) == 0) return ok();
  err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
  }
  return Error::os(err);
}

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%d.%u.%08llx.tmp", static_cast<int>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return buf;
}

}  // namespace

bool path_has_nul(const fs::path& path) {
  return path.native().find('\0') != std::string::npos;
}

Error nul_in_path_error() {
  return Error("file name contained an unexpected NUL byte", EINVAL);
}

Result<void> ensure_private_dir(const fs::path& file) {
  if (path_has_nul(file)) return nul_in_path_error();
  if (!has_parent(file)) return ok();
  fs::path parent = file.parent_path();
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    auto made = create_dirs(parent);
    if (!made) return made;
    if (::stat(parent.c_str(), &st) != 0) return Error::last_os();
  }
  // Only the permission bits count: a sticky or set-group-ID bit is the owner's choice.
  if ((st.st_mode & 0777) != 0700) {
    if (::chmod(parent.c_str(), 0700) != 0) return Error::last_os();
  }
  return ok();
}

namespace {

// Writes `bytes` to a new temporary file of this writer's own beside `target`, with `mode`
// enforced when given, and flushes it to disk. On failure nothing is left behind.
Result<fs::path> write_temporary_beside(const fs::path& target, std::string_view bytes,
                                        std::optional<mode_t> mode) {
  if (path_has_nul(target)) return nul_in_path_error();
  // A temporary name of this writer's own, so overlapping writers never share a file.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = target;
    tmp += temp_suffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                mode ? *mode : 0666);
    if (fd < 0 && errno != EEXIST) return Error::last_os();
  }
  if (fd < 0) return Error::os(EEXIST);
  UniqueFd guard(fd);
  auto fail = [&](Error error) -> Result<fs::path> {
    guard.reset();
    ::unlink(tmp.c_str());
    return error;
  };
  if (mode) {
    int rc;
    do rc = ::fchmod(fd, *mode);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(Error::last_os());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail(Error("failed to write whole buffer", 0));
    done += static_cast<std::size_t>(n);
  }
  // A file system that allocates late reports a full disk or a quota only here.
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::last_os());
  guard.reset();
  return tmp;
}

}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                               std::optional<mode_t> mode) {
  auto tmp = write_temporary_beside(target, bytes, mode);
  if (!tmp.ok()) return tmp.error();
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return Error::os(err);
  }
  if (has_parent(target)) {
    int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  } else {
    int dfd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return ok();
}

Result<void> try_write_beside(const fs::path& target, std::string_view bytes,
                              std::optional<mode_t> mode) {
  auto tmp = write_temporary_beside(target, bytes, mode);
  if (!tmp.ok()) return tmp.error();
  if (::unlink(tmp->c_str()) != 0) return Error::last_os();
  return ok();
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  if (path_has_nul(path)) return nul_in_path_error();
  // Non-blocking so that opening a FIFO without a writer returns at once; the type is
  // checked before anything is read, so only regular files are ever read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::last_os();
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os();
  if (S_ISDIR(st.st_mode)) return Error::os(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::os(EINVAL);  // FIFO, socket or device
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::size_t>(st.st_size) > max_bytes) return Error::os(EFBIG);
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) return Error::os(EFBIG);
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qvn
