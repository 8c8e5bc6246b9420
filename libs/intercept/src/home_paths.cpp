#include "home_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "qvnimbrel/base/own_user.hpp"

namespace qvn::intercept {
namespace fs = std::filesystem;

Result<void> stays_in_home(const fs::path& path, const Platform& platform) {
  auto home = platform.home();
  if (!home) return ok();
  struct stat st {};
  if (::stat(home->c_str(), &st) != 0) return ok();  // no HOME to protect
  const uid_t self = ::geteuid();
  if (is_own_user(st.st_uid)) return ok();

  const std::string owners = ", and " + home->string() + " belongs to uid " +
                             std::to_string(st.st_uid) + ", not to this process (uid " +
                             std::to_string(self) + ")";
  std::error_code ec;
  const fs::path real_home = fs::canonical(*home, ec);
  if (ec) {
    return Error("refusing to use " + path.string() + ": " + home->string() +
                 " cannot be resolved (" + qvn::os_error_text(ec.value()) + ")" + owners);
  }
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) {
    return Error("refusing to use " + path.string() + ": it cannot be resolved (" +
                 qvn::os_error_text(ec.value()) + ")" + owners);
  }
  auto [home_end, rest] =
      std::mismatch(real_home.begin(), real_home.end(), resolved.begin(), resolved.end());
  (void)rest;
  if (home_end == real_home.end()) return ok();
  return Error("refusing to use " + path.string() + ": it leads to " + resolved.string() +
               ", outside " + real_home.string() + owners);
}

Result<void> nss_folder_stays_in_home(const fs::path& dir, const Platform& platform) {
  for (const fs::path& path : {dir, dir / "cert9.db", dir / "key4.db", dir / "pkcs11.txt"}) {
    if (auto inside = stays_in_home(path, platform); !inside) return inside;
  }
  return ok();
}

}  // namespace qvn::intercept
