#include "qvnimbrel/update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "qvnimbrel/base/appimage.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/http/client.hpp"

namespace qvn::update {
namespace {

constexpr std::uint64_t kLowSpeedBytes = 1024;
constexpr std::chrono::seconds kLowSpeedTime{60};
constexpr std::chrono::seconds kDownloadConnectTimeout{10};
constexpr std::chrono::minutes kDownloadTimeout{30};
constexpr int kMaxRedirects = 5;

// One install at a time in this process (the mutex) and across processes (the lock file).
class InstallLock {
 public:
  explicit InstallLock(const std::filesystem::path& path) : guard_(mutex()) {
    if (ensure_private_dir(path).ok()) {
      fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    if (fd_.valid()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> guard_;
  UniqueFd fd_;  // closing it releases the lock
};

// Removes the file at `path` when it still exists at the end of the scope.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

// Temporary files of earlier installs that were interrupted, owned by this user.
void remove_leftovers(const std::filesystem::path& dir, const std::string& prefix) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
      ::unlinkat(::dirfd(handle), entry->d_name, 0);
    }
  }
  ::closedir(handle);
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

Result<std::filesystem::path> installable_appimage() {
  if (auto appimage = own_appimage(current_environment())) return *appimage;
  return Error("this copy of Quorvel can't update itself: it was not started from its AppImage");
}

InstallOutcome download_and_install(const Release& release, const MinisignKey& key,
                                    const std::filesystem::path& appimage,
                                    const std::filesystem::path& lock_path) {
  InstallLock lock(lock_path);
  const std::filesystem::path dir = appimage.parent_path();
  std::string prefix = ".";
  prefix += appimage.filename().string();
  prefix += ".update-";
  remove_leftovers(dir, prefix);

  struct stat old {};
  if (::stat(appimage.c_str(), &old) != 0) return install_failed(Error::last_os().message);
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
  download.progress = [](std::uint64_t, std::uint64_t total) { return total <= kPackageCap; };
  request.download = download;
  http::Outcome outcome = http::fetch(request);
  if (!outcome.ok()) return download_failed(outcome.failure().sentence);
  const http::Reply& reply = outcome.reply();
  if (reply.status < 200 || reply.status > 299) {
    return download_failed("the server answered HTTP " + std::to_string(reply.status));
  }
  if (reply.body_end != http::BodyEnd::complete) return download_failed(reply.problem);
  if (::fsync(temporary.fd()) != 0) return download_failed(Error::last_os().message);

  if (auto verified = verify_package_file(key, *signature, temporary.fd()); !verified.ok()) {
    return {InstallOutcome::Kind::download_failed, verified.error().message};
  }

  if (::fchmod(temporary.fd(), old.st_mode & 07777) != 0 || ::fsync(temporary.fd()) != 0) {
    return install_failed(Error::last_os().message);
  }
  if (::rename(temporary.path().c_str(), appimage.c_str()) != 0) {
    return install_failed(Error::last_os().message);
  }
  temporary.keep();
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.valid()) ::fsync(dir_fd.get());
  return {};
}

}  // namespace qvn::update
