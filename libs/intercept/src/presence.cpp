/*
 * Classifies stat failures so that only ENOENT or ENOTDIR count as absence. Any other errno is
 * kept in Presence::error, which marks the path unknown rather than gone.
 */
#include "presence.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "qvnimbrel/base/result.hpp"

namespace qvn::intercept {

bool is_absent(int os_code) {
  return os_code == ENOENT || os_code == ENOTDIR;
}

std::string Presence::unknown_text(const std::filesystem::path& path) const {
  return path.string() + " could not be checked (" + qvn::os_error_text(error) + ")";
}

Presence look_for(const std::filesystem::path& path) {
  Presence presence;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    presence.present = true;
  } else if (!is_absent(errno)) {
    presence.error = errno;
  }
  return presence;
}

}  // namespace qvn::intercept
