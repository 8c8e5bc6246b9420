/*
 * Opens an absolute path one component at a time, starting from "/", each through openat on the
 * previous folder with O_NOFOLLOW, so no symbolic link is followed. After each step the entry
 * reached is checked: only the given owner or root may own it, and only a sticky folder on the way
 * may be writable by group or others. The caller receives the final descriptor with its stat.
 */
#include "qvnimbrel/base/owned_path.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace qvn {
namespace fs = std::filesystem;

namespace {

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether no one but `owner` or root can change the entry `st` describes; `way` is true for a
// folder on the way to the path, where a sticky folder writable by others is allowed.
Result<void> only_owner_changes(const fs::path& name, const struct stat& st, uid_t owner,
                                bool way) {
  if (st.st_uid != owner && st.st_uid != 0) {
    return Error(name.string() + " can be changed by uid " + std::to_string(st.st_uid));
  }
  const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (shared && !(way && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) {
    return Error(name.string() + " can be changed by other users (mode " + octal_mode(st.st_mode) +
                 ")");
  }
  return ok();
}

Error open_failure(const fs::path& name, int err) {
  if (err == ELOOP) return Error(name.string() + " is a symbolic link", err);
  return Error(name.string() + ": " + os_error_text(err), err);
}

}  // namespace

Result<OwnedEntry> open_owned_path(const fs::path& path, uid_t owner, int flags) {
  if (!path.is_absolute()) return Error(path.string() + " is not an absolute path");
  std::vector<fs::path> names;
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing slash
    // Dot components are refused rather than resolved.
    if (part == "." || part == "..") return Error(path.string() + " is not a plain path");
    names.push_back(part);
  }
  fs::path reached = "/";
  const int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  OwnedEntry at;
  // For the path "/" alone the root itself is the entry and gets the caller's flags.
  at.fd.reset(::open("/", names.empty() ? (flags | O_NOFOLLOW | O_CLOEXEC) : folder_flags));
  if (!at.fd.valid()) return open_failure(reached, errno);
  for (std::size_t i = 0;; ++i) {
    if (::fstat(at.fd.get(), &at.st) != 0) return open_failure(reached, errno);
    const bool last = i == names.size();
    if (auto checked = only_owner_changes(reached, at.st, owner, !last); !checked) {
      return checked.error();
    }
    if (last) return at;
    reached /= names[i];
    const bool to_entry = i + 1 == names.size();
    UniqueFd next(::openat(at.fd.get(), names[i].c_str(),
                           to_entry ? (flags | O_NOFOLLOW | O_CLOEXEC) : folder_flags));
    if (!next.valid()) {
      int err = errno;
      struct stat link {};
      // Opening a link with O_DIRECTORY fails with ENOTDIR; the lstat turns that into a clear link
      // message.
      if (err == ENOTDIR &&
          ::fstatat(at.fd.get(), names[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        err = ELOOP;  // a link where a folder was expected
      }
      return open_failure(reached, err);
    }
    at.fd = std::move(next);
  }
}

}  // namespace qvn
