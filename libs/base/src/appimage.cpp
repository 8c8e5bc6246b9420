/*
 * Yields the resolved path of the AppImage named by APPIMAGE, but only when it is absolute, names
 * a regular file, and `executable` resolves to somewhere inside the resolved APPDIR; otherwise
 * yields nothing.
 */
#include "qvnimbrel/base/appimage.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "qvnimbrel/base/process.hpp"

namespace qvn {
namespace {

// Resolves links and relative parts; an empty path or one realpath cannot resolve (such as a
// missing file) gives nothing.
std::optional<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

std::optional<std::filesystem::path> own_appimage(const std::vector<std::string>& env,
                                                  const std::filesystem::path& executable) {
  const auto appimage = env_get(env, "APPIMAGE");
  const auto appdir = env_get(env, "APPDIR");
  if (!appimage || !appimage->starts_with('/') || !appdir) return std::nullopt;
  const auto dir = real_path(*appdir);
  const auto exe = real_path(executable.string());
  // The separator keeps a sibling such as "/tmp/.mount_Ab-x" from counting as inside
  // "/tmp/.mount_Ab".
  if (!dir || !exe || !exe->starts_with(*dir + "/")) return std::nullopt;
  // What is returned is the resolved path, not the APPIMAGE text as given.
  const auto image = real_path(*appimage);
  struct stat st {};
  if (!image || ::stat(image->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::filesystem::path(*image);
}

}  // namespace qvn
