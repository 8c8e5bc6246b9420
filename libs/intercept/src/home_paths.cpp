#include "home_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "presence.hpp"
#include "qvnimbrel/base/own_user.hpp"

namespace qvn::intercept {

Result<void> home_is_own(const Platform& platform) {
  auto home = platform.home();
  if (!home) return ok();
  struct stat st {};
  if (::stat(home->c_str(), &st) != 0) {
    const int err = errno;
    if (is_absent(err)) return ok();  // no HOME to protect
    // Whose it is cannot be told, so it is not known to be this process's.
    return Error("refusing to change " + home->string() + ": whose it is could not be checked (" +
                 qvn::os_error_text(err) + ")");
  }
  const uid_t self = ::geteuid();
  if (is_own_user(st.st_uid)) return ok();
  return Error("refusing to change " + home->string() + ": it belongs to uid " +
               std::to_string(st.st_uid) + ", not to this process (uid " + std::to_string(self) +
               "); run this as the owner of " + home->string());
}

}  // namespace qvn::intercept
