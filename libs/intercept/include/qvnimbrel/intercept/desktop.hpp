// Desktop proxy settings: point GNOME (gsettings) or KDE (kwriteconfig) at this user's
// PAC script, and turn them off again.
#pragma once

#include <filesystem>
#include <string>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

struct DesktopBackends {
  bool has_gsettings = false;     // `gsettings --version` succeeded
  bool gnome_proxy = false;       // `gsettings get org.gnome.system.proxy mode` succeeded
  std::string gnome_mode;         // what that query printed (the coverage check reads it)
  bool has_kwriteconfig = false;  // a kwriteconfig tool starts
  bool kde_session = false;       // KDE_FULL_SESSION is "true" in any letter case

  bool gnome_usable() const { return has_gsettings && gnome_proxy; }
  bool kde_usable() const { return has_kwriteconfig && kde_session; }
};

struct InterceptTargets {
  std::string pac_url;
  std::filesystem::path ca_cert;
};

// Runs the detection afresh; nothing is cached.
DesktopBackends detect_desktop(const Platform& platform = Platform::current());

// This OS user's PAC URL and the local CA certificate path.
InterceptTargets user_intercept_targets();

// Sets the usable back-end (GNOME first) to automatic configuration with the PAC URL.
// Without one, the error names the reason, a blank line, then manual instructions.
Result<void> set_desktop_proxy(const InterceptTargets& targets,
                               const Platform& platform = Platform::current());

// Turns the desktop proxy off again. Both settings are always attempted; the error names
// each one that could not be cleared, with the tool's output.
Result<void> clear_pac(const Platform& platform = Platform::current());

}  // namespace qvn::intercept
