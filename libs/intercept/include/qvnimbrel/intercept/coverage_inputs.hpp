// The files whose change can change what the coverage check finds, so that a caller can
// watch them instead of running the check's tools again and again.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

// The user's configuration folder: XDG_CONFIG_HOME when it names an absolute path, else
// HOME/.config; nothing without either.
std::optional<std::filesystem::path> user_config_dir(
    const Platform& platform = Platform::current());

// What the desktop settings are kept in (GNOME's dconf database and GLib's keyfile settings,
// KDE's kioslaverc), the user's NSS database and every Firefox profile's (with the
// profiles.ini files that list them), and the system-store copy of the CA. Files that do
// not exist yet are listed too: their creation is a change. The proxy variables are left
// out: they are the process's own and do not change while it runs.
std::vector<std::filesystem::path> coverage_inputs(const Platform& platform = Platform::current());

}  // namespace qvn::intercept
