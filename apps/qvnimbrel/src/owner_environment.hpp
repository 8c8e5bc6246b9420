// The environment a run for another user's home hands that user's process: the account's own
// variables, what reaches that user's desktop session where it names what the user owns, and
// this program's own settings. Nothing else of root's goes with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvn::cli {

// The PATH of a run that goes on as another user: root's own may name folders the user can
// change, or tools of root's choosing.
inline constexpr const char* kOwnerPath = "/usr/local/bin:/usr/bin:/bin";

struct OwnerAccount {
  uid_t uid = 0;
  std::string name;
  std::string shell;  // the account's login shell; /bin/sh when it has none
  std::string home;   // the HOME the run acts in, which belongs to this account
};

// Builds that environment from `given` (root's):
// - HOME, USER, LOGNAME and SHELL of the account, and PATH kOwnerPath;
// - QUORVEL_* and QVNIMBREL_* as given: they are what root asked for the user's agent;
// - names that point at nothing on disk (locale, desktop and session names, the display, the
//   settings backend, NO_COLOR) as given, unless a value holds a '/';
// - XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME, XDG_STATE_HOME and
//   TMPDIR only when they name a folder (not a link) that the account owns; XAUTHORITY only
//   when it names a file of the account's; WAYLAND_DISPLAY when it names a socket of the
//   account's, or a name in a runtime folder that passed; DBUS_SESSION_BUS_ADDRESS when every
//   address in it is a unix socket path in a folder the account owns.
// Everything else is dropped.
std::vector<std::string> owner_environment(const std::vector<std::string>& given,
                                           const OwnerAccount& account);

}  // namespace qvn::cli
