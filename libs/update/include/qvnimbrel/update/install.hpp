// Installation of a release: the AppImage this shell was started from is replaced by a
// downloaded package whose signature verified.
#pragma once

#include <filesystem>
#include <string>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/update/release.hpp"
#include "qvnimbrel/update/signature.hpp"

namespace qvn::update {

inline constexpr std::uint64_t kPackageCap = std::uint64_t(512) << 20;

// This process's own AppImage (own_appimage: never the file of another AppImage program
// whose environment this process inherited); otherwise "this copy of Quorvel can't update
// itself: it was not started from its AppImage".
Result<std::filesystem::path> installable_appimage();

struct InstallOutcome {
  enum class Kind { installed, download_failed, install_failed };
  Kind kind = Kind::installed;
  std::string error;
};

// Under the install lock: streams the package into a private temporary file beside
// `appimage`, verifies its signature with `key`, gives it the old file's mode and renames
// it over `appimage`. Every failure removes the temporary file and leaves `appimage` as
// it was. `lock_path` is the install lock's file (update.lock in the state directory).
InstallOutcome download_and_install(const Release& release, const MinisignKey& key,
                                    const std::filesystem::path& appimage,
                                    const std::filesystem::path& lock_path);

}  // namespace qvn::update
