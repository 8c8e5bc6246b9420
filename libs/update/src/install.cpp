#include "qvnimbrel/update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "qvnimbrel/base/appimage.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/own_user.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/http/client.hpp"
#include "sweep_wait.hpp"
#include "unfinished_download.hpp"

namespace qvn::update {
namespace {

constexpr std::uint64_t kLowSpeedBytes = 1024;
constexpr std::chrono::seconds kLowSpeedTime{60};
constexpr std::chrono::seconds kDownloadConnectTimeout{10};
constexpr std::chrono::minutes kDownloadTimeout{30};
constexpr int kMaxRedirects = 5;

// How long an install waits for a start-up sweep of partial downloads (a folder listing) to
// let go of the lock file before it gives up, and how it pauses in between (tests shorten
// the one and land the sweep's end in the other).
constexpr std::chrono::milliseconds kSweepWait{10'000};
constexpr std::chrono::milliseconds kSweepPause{5};
std::chrono::milliseconds g_sweep_wait = kSweepWait;
std::function<void()> g_sweep_pause;

// Set while this process's installer holds the install lock: asking it takes no lock, so a
// question never makes an install that starts at that moment look busy.
std::atomic<bool> g_installing{false};

struct flock whole_file(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  return range;
}

// The lock a holder keeps on the lock file that conflicts with a write lock: F_WRLCK for an
// install, F_RDLCK for a sweep, F_UNLCK for none (or when it cannot be told).
short lock_holder(int fd) {
  struct flock range = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return F_UNLCK;
  return range.l_type;
}

enum class Taken { yes, busy, sweeping, unavailable };

// The lock file's write lock, for an install. Open-file-description locks, unlike flock,
// can be asked about without taking them (lock_holder), and they hold between threads of
// one process as between processes. Another install's lock is never waited for (busy); a
// sweep's read lock, held for one folder listing, is, for a while (sweeping after it: no
// install runs then, so busy would not be true).
Taken take_install_lock(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + g_sweep_wait;
  for (;;) {
    struct flock range = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return Taken::yes;
    if (errno != EAGAIN && errno != EACCES) return Taken::unavailable;
    if (lock_holder(fd) == F_WRLCK) return Taken::busy;
    if (std::chrono::steady_clock::now() >= deadline) return Taken::sweeping;
    if (g_sweep_pause) {
      g_sweep_pause();
    } else {
      std::this_thread::sleep_for(kSweepPause);
    }
  }
}

UniqueFd open_lock_file(const std::filesystem::path& path) {
  if (!ensure_private_dir(path).ok()) return UniqueFd();
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// One install at a time in this process (the mutex) and across processes (the lock file's
// write lock). Never waited for: a download holds it for up to half an hour, so a second
// install is told at once that one is running (held() false) instead of hanging without an
// answer.
class InstallLock {
 public:
  explicit InstallLock(const std::filesystem::path& path) : guard_(mutex(), std::try_to_lock) {
    if (!guard_.owns_lock()) return;
    fd_ = open_lock_file(path);
    switch (fd_.valid() ? take_install_lock(fd_.get()) : Taken::unavailable) {
      case Taken::yes:
        break;
      case Taken::sweeping:
        behind_sweep_ = true;
        [[fallthrough]];
      case Taken::busy:
        guard_.unlock();
        fd_.reset();
        return;
      case Taken::unavailable:
        // This process's own lock is then the only one, as with an unopenable lock file.
        fd_.reset();
        break;
    }
    g_installing.store(true, std::memory_order_release);
  }
  ~InstallLock() {
    if (guard_.owns_lock()) g_installing.store(false, std::memory_order_release);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  bool held() const { return guard_.owns_lock(); }
  // Not held because the start-up sweep kept the lock file for longer than an install waits.
  bool behind_sweep() const { return behind_sweep_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::unique_lock<std::mutex> guard_;
  UniqueFd fd_;  // closing it releases the lock
  bool behind_sweep_ = false;
};

// Removes the file at `path` when it still exists at the end of the scope. While it lives,
// an ending signal removes it too (remove_unfinished_download_on_signals).
class TemporaryFile {
 public:
  TemporaryFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {
    arm_unfinished_download(path_);
  }
  ~TemporaryFile() {
    disarm_unfinished_download();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void keep() {
    disarm_unfinished_download();
    path_.clear();
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

std::string leftover_prefix(const std::filesystem::path& appimage) {
  std::string prefix = ".";
  prefix += appimage.filename().string();
  prefix += ".update-";
  return prefix;
}

// Temporary files of earlier installs that were interrupted, owned by this user: the
// prefix and the six characters mkostemp puts after it.
void remove_leftovers(const std::filesystem::path& dir, const std::string& prefix) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    struct stat st {};
    if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && is_own_user(st.st_uid)) {
      ::unlinkat(::dirfd(handle), entry->d_name, 0);
    }
  }
  ::closedir(handle);
}

std::string shown(const std::filesystem::path& path) {
  return text::utf8_lossy(path.native());
}

// The file at the path is still the one this run started from.
Result<void> check_same_file(const StartedAppImage& appimage) {
  struct stat st {};
  if (::stat(appimage.path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Error("the AppImage file " + shown(appimage.path) + " no longer exists");
    }
    return Error::last_os();
  }
  if (static_cast<std::uint64_t>(st.st_dev) != appimage.device ||
      static_cast<std::uint64_t>(st.st_ino) != appimage.inode) {
    return Error("the AppImage at " + shown(appimage.path) +
                 " was replaced since Quorvel started; start the new file to update it");
  }
  return ok();
}

std::mutex& started_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<StartedAppImage>& started_record() {
  static std::optional<StartedAppImage> record;
  return record;
}

bool uses_https(std::string_view url) {
  return url.size() >= 8 && text::ascii_iequals(url.substr(0, 8), "https://");
}

InstallOutcome download_failed(std::string text) {
  return {InstallOutcome::Kind::download_failed, "could not download the update: " + text};
}

InstallOutcome install_failed(std::string text) {
  return {InstallOutcome::Kind::install_failed, "could not install the update: " + text};
}

// Why a reply with a status outside 2xx brought no package: a redirect that was not
// followed because it leads to plain http says so.
std::string status_problem(const http::Reply& reply) {
  if (reply.redirect_scheme == "http") return std::string(kInsecureRedirectText);
  return "the server answered HTTP " + std::to_string(reply.status);
}

std::optional<std::string> decode_signature_file(std::string_view base64) {
  std::string out(base64.size(), '\0');
  std::size_t length = 0;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(),
                          base64.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

std::optional<StartedAppImage> started_appimage_in(const std::vector<std::string>& env) {
  auto path = own_appimage(env);
  if (!path) return std::nullopt;
  auto identity = env_get(env, std::string(kAppImageIdentityVariable));
  if (!identity) return std::nullopt;
  const std::string_view value = *identity;
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  StartedAppImage started{*path};
  // Decimal digits only on both sides, each within 64 bits: anything else is not the
  // runtime's and names no file.
  auto number = [](std::string_view digits, std::uint64_t& out) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  if (!number(value.substr(0, colon), started.device) ||
      !number(value.substr(colon + 1), started.inode)) {
    return std::nullopt;
  }
  return started;
}

void remember_started_appimage() {
  remember_started_appimage(started_appimage_in(current_environment()));
}

void remember_started_appimage(std::optional<StartedAppImage> started) {
  std::lock_guard lock(started_mutex());
  started_record() = std::move(started);
}

std::optional<StartedAppImage> started_appimage() {
  std::lock_guard lock(started_mutex());
  return started_record();
}

Result<void> check_installable(const StartedAppImage& appimage) {
  if (auto same = check_same_file(appimage); !same.ok()) return same;
  // The rename needs write and search permission on the folder; in a sticky folder it
  // also needs the old file (or the folder) to be this user's. Found now, before the
  // package comes, and not by a failed rename after the whole download.
  const std::filesystem::path dir = appimage.path.parent_path();
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno != EACCES && errno != EROFS && errno != EPERM) return Error::last_os();
    return Error("Quorvel can't update itself: the folder " + shown(dir) +
                 " is not writable by you");
  }
  struct stat folder {};
  struct stat file {};
  if (::stat(dir.c_str(), &folder) != 0 || ::stat(appimage.path.c_str(), &file) != 0) {
    return Error::last_os();
  }
  if ((folder.st_mode & S_ISVTX) != 0 && ::geteuid() != 0 && !is_own_user(file.st_uid) &&
      !is_own_user(folder.st_uid)) {
    return Error("Quorvel can't update itself: " + shown(appimage.path) +
                 " belongs to another user");
  }
  return ok();
}

Result<StartedAppImage> installable_appimage() {
  auto started = started_appimage();
  if (!started) {
    return Error("this copy of Quorvel can't update itself: it was not started from its AppImage");
  }
  if (auto installable = check_installable(*started); !installable.ok()) {
    return installable.error();
  }
  return *started;
}

InstallOutcome download_and_install(const Release& release, const MinisignKey& key,
                                    const StartedAppImage& appimage,
                                    const std::filesystem::path& lock_path) {
  InstallLock lock(lock_path);
  if (lock.behind_sweep()) {
    return {InstallOutcome::Kind::sweep_running, std::string(kInstallSweepText)};
  }
  if (!lock.held()) return {InstallOutcome::Kind::busy, std::string(kInstallBusyText)};
  if (auto installable = check_installable(appimage); !installable.ok()) {
    return {InstallOutcome::Kind::refused, installable.error().message};
  }
  const std::filesystem::path& path = appimage.path;
  const std::filesystem::path dir = path.parent_path();
  const std::string prefix = leftover_prefix(path);
  remove_leftovers(dir, prefix);

  struct stat old {};
  if (::stat(path.c_str(), &old) != 0) return install_failed(Error::last_os().message);
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (raw < 0) return install_failed(Error::last_os().message);
  TemporaryFile temporary(pattern, UniqueFd(raw));

  if (!uses_https(release.url)) return download_failed("the package address does not use https");
  auto signature = decode_signature_file(release.signature);
  if (!signature) {
    return {InstallOutcome::Kind::download_failed,
            "the update's signature did not verify: the signature is not base64"};
  }

  http::Request request;
  request.url = release.url;
  request.connect_timeout = kDownloadConnectTimeout;
  request.timeout = kDownloadTimeout;
  request.max_redirects = kMaxRedirects;
  request.wants_body = [](long status) { return status >= 200 && status <= 299; };
  http::Download download;
  download.fd = temporary.fd();
  download.max_bytes = kPackageCap;
  download.low_speed_bytes = kLowSpeedBytes;
  download.low_speed_time = kLowSpeedTime;
  request.download = download;
  http::Outcome outcome = http::fetch(request);
  if (!outcome.ok()) return download_failed(outcome.failure().sentence);
  const http::Reply& reply = outcome.reply();
  if (reply.status < 200 || reply.status > 299) return download_failed(status_problem(reply));
  if (reply.body_end != http::BodyEnd::complete) return download_failed(reply.problem);
  if (::fsync(temporary.fd()) != 0) return download_failed(Error::last_os().message);

  if (auto verified = verify_package_file(key, *signature, temporary.fd()); !verified.ok()) {
    return {InstallOutcome::Kind::download_failed, verified.error().message};
  }

  if (::fchmod(temporary.fd(), old.st_mode & 07777) != 0 || ::fsync(temporary.fd()) != 0) {
    return install_failed(Error::last_os().message);
  }
  // The download took a while: the file at the path may have been replaced or removed
  // meanwhile, and then it is the user's, not this run's, and stays as it is.
  if (auto same = check_same_file(appimage); !same.ok()) {
    return {InstallOutcome::Kind::refused, same.error().message};
  }
  struct stat installed {};
  if (::fstat(temporary.fd(), &installed) != 0) return install_failed(Error::last_os().message);
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    return install_failed(Error::last_os().message);
  }
  temporary.keep();
  // The file at the path is now this run's own: a later check may install again over it.
  {
    std::lock_guard guard(started_mutex());
    auto& record = started_record();
    if (record && record->path == path) {
      record->device = static_cast<std::uint64_t>(installed.st_dev);
      record->inode = static_cast<std::uint64_t>(installed.st_ino);
    }
  }
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.valid()) ::fsync(dir_fd.get());
  return {};
}

bool install_running(const std::filesystem::path& lock_path) {
  if (g_installing.load(std::memory_order_acquire)) return true;
  UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.valid() && lock_holder(fd.get()) == F_WRLCK;
}

void set_sweep_wait(std::chrono::milliseconds wait, std::function<void()> pause) {
  g_sweep_wait = wait;
  g_sweep_pause = std::move(pause);
}

void reset_sweep_wait() {
  set_sweep_wait(kSweepWait, nullptr);
}

void remove_unfinished_downloads(const std::filesystem::path& lock_path) {
  auto started = started_appimage();
  if (!started) return;
  // This process downloads: its install clears the leftovers itself.
  if (g_installing.load(std::memory_order_acquire)) return;
  // A read lock for the length of the sweep: an install of another process (or thread)
  // that downloads into one of these files holds the write lock, and one that starts now
  // waits for the sweep instead of losing its fresh file to it.
  UniqueFd fd = open_lock_file(lock_path);
  if (!fd.valid()) return;
  struct flock range = whole_file(F_RDLCK);
  if (::fcntl(fd.get(), F_OFD_SETLK, &range) != 0) return;
  remove_leftovers(started->path.parent_path(), leftover_prefix(started->path));
}

}  // namespace qvn::update
