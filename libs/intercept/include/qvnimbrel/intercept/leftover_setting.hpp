// A desktop proxy setting left naming this user's PAC address when no agent of this user
// serves it: another user may bind that port and hand this user's browsers a script of
// theirs. `start` (whenever it ends without this user's agent) and the shell's supervisor
// (when it gives up) turn such a setting off; a setting that names anything else is left.
#pragma once

#include <string_view>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/intercept/desktop.hpp"
#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

// The values read back (snapshot_desktop_proxy) are automatic configuration with exactly
// `pac_url`: GNOME mode 'auto' and autoconfig-url `pac_url`; KDE ProxyType 2 and Proxy Config
// Script `pac_url`.
bool setting_names_pac(const DesktopProxySnapshot& setting, std::string_view pac_url);

// Reads the desktop proxy setting back and, when it names `pac_url`, turns it off with
// clear_pac (the CA stays trusted). True when it was turned off, false when it named
// something else or could not be read (nothing is written then); the error when turning it
// off failed.
Result<bool> clear_setting_naming(std::string_view pac_url,
                                  const Platform& platform = Platform::current());

// clear_setting_naming for this user's PAC address (of `platform.uid`), unless this user's
// own PAC server serves it (probe_agent_ports): then the setting leads to this user's agent
// and stays, and the answer is false.
Result<bool> clear_unserved_pac_setting(const Platform& platform = Platform::current());

}  // namespace qvn::intercept
