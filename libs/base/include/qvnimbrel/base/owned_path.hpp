// Opening a path that no one but its owner can change: the way to it is checked folder by
// folder on open descriptors, so nothing can be swapped between the check and the use.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn {

struct OwnedEntry {
  UniqueFd fd;
  struct stat st {};
};

// Opens the absolute `path` from "/" one name at a time, never following a link, and checks
// that only `owner` or root could change what it names: "/", every folder below it and the
// entry itself belong to one of the two, and none is writable by its group or by others,
// except a sticky folder on the way (in which no one else may rename or remove their
// entries, and the next one is checked in turn). The entry is opened with `flags` (O_NOFOLLOW
// and O_CLOEXEC added). The error names the first name on the way that fails the check.
Result<OwnedEntry> open_owned_path(const std::filesystem::path& path, uid_t owner, int flags);

}  // namespace qvn
