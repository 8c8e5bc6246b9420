// Desktop proxy settings: point GNOME (gsettings) or KDE (kwriteconfig) at this user's
// PAC script, and turn them off again.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

struct DesktopBackends {
  bool has_gsettings = false;     // `gsettings --version` succeeded
  bool gnome_proxy = false;       // `gsettings get org.gnome.system.proxy mode` succeeded
  std::string gnome_mode;         // what that query printed (the coverage check reads it)
  bool has_kwriteconfig = false;  // a kwriteconfig tool starts
  bool kde_session = false;       // KDE_FULL_SESSION is "true" in any letter case
  // A gsettings that starts but fails where a working one answers: "--version", or the
  // query of the proxy mode while the proxy schema is installed (or the schemas cannot be
  // listed). The failed call and its output; empty when gsettings is absent, works, or
  // works without the proxy schema (no GNOME). A desktop tool that fails is not an absent
  // desktop: the settings it holds can be neither written nor read back.
  std::string gnome_fault;

  bool gnome_usable() const { return has_gsettings && gnome_proxy; }
  bool kde_usable() const { return has_kwriteconfig && kde_session; }
};

struct InterceptTargets {
  std::string pac_url;
  std::filesystem::path ca_cert;
  // The file holding the CA's private key. Run as root, the CA goes into the system store
  // only when this file and the certificate are root's alone.
  std::filesystem::path ca_key;
};

// Runs the detection afresh; nothing is cached.
DesktopBackends detect_desktop(const Platform& platform = Platform::current());

// This OS user's PAC URL and the local CA's certificate and key paths.
InterceptTargets user_intercept_targets();

// Sets the usable back-end (GNOME first) to automatic configuration with the PAC URL, and
// reads both settings back: a value the desktop did not keep is a failure. Without a usable
// back-end, a gsettings that fails is the error; without either, the error names the
// reason, a blank line, then manual instructions.
Result<void> set_desktop_proxy(const InterceptTargets& targets,
                               const Platform& platform = Platform::current());

// Turns the desktop proxy off again. Both settings are always attempted and then read back;
// the error names each one that could not be cleared or that reads otherwise afterwards,
// and a gsettings that fails (without a usable KDE back-end). Nothing to do, and success,
// where no desktop tool is installed.
Result<void> clear_pac(const Platform& platform = Platform::current());

// The desktop proxy values that set_desktop_proxy overwrites, as they were before, so that a
// set-up that fails later can put them back.
struct DesktopProxySnapshot {
  // "gsettings" or the kwriteconfig tool that writes them back; empty when no back-end is
  // usable (set_desktop_proxy then changes nothing).
  std::string tool;
  // (key, earlier value) in the order they are written back: the mode first, so the
  // desktop stops using the PAC script before its URL changes.
  std::vector<std::pair<std::string, std::string>> values;
};
// Every value is read and must be exactly one: a read that fails, or that prints more than one
// line or nothing (a KDE script may be empty), is the error, naming the read and what it
// gave. Only where KDE's values cannot be read at all (no kreadconfig tool) are they taken
// as off, as `stop` leaves them.
Result<DesktopProxySnapshot> snapshot_desktop_proxy(const Platform& platform = Platform::current());

// Writes the snapshot's values back and reads them again; every value is attempted, the
// error names each one that could not be written or that reads otherwise afterwards.
Result<void> restore_desktop_proxy(const DesktopProxySnapshot& snapshot,
                                   const Platform& platform = Platform::current());

}  // namespace qvn::intercept
