/*
 * Lists the files whose change can change what coverage reports: the dconf and glib keyfile
 * settings stores and kioslaverc under the user's config folder, the user NSS database, each
 * Firefox profiles.ini and profile database, and the system-store file.
 */
#include "qvnimbrel/intercept/coverage_inputs.hpp"

#include "qvnimbrel/intercept/trust.hpp"

namespace qvn::intercept {

namespace fs = std::filesystem;

std::optional<fs::path> user_config_dir(const Platform& platform) {
  // XDG_CONFIG_HOME is used only when it is an absolute path. Otherwise the folder is
  // HOME/.config, or there is none.
  if (auto xdg = platform.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg);
  }
  auto home = platform.home();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::vector<fs::path> coverage_inputs(const Platform& platform) {
  std::vector<fs::path> files;
  if (auto config = user_config_dir(platform)) {
    files.push_back(*config / "dconf" / "user");
    files.push_back(*config / "glib-2.0" / "settings" / "keyfile");
    files.push_back(*config / "kioslaverc");
  }
  if (auto home = platform.home()) files.push_back(*home / ".pki" / "nssdb" / "cert9.db");
  for (fs::path& file : firefox_trust_files(platform)) files.push_back(std::move(file));
  files.push_back(platform.system_store_file);
  return files;
}

}  // namespace qvn::intercept
