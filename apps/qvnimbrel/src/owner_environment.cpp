/*
 * Builds the environment for a process that runs as another account. The account's fixed variables
 * come first, then each entry of the given environment that passes a check chosen by its name.
 * Most checks test what the value names on disk: owned uses lstat, so a path ending in a link
 * never passes. bus_reaches_own_folder splits a D-Bus list into addresses and key pairs, and
 * checks the folder of each socket path.
 */
#include "owner_environment.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string_view>

#include "qvnimbrel/base/process.hpp"

namespace qvn::cli {
namespace {

// Names that point at nothing on disk.
constexpr std::array<std::string_view, 10> kPlainNames = {"LANG",
                                                          "LANGUAGE",
                                                          "XDG_CURRENT_DESKTOP",
                                                          "XDG_SESSION_TYPE",
                                                          "XDG_SESSION_DESKTOP",
                                                          "DESKTOP_SESSION",
                                                          "KDE_FULL_SESSION",
                                                          "DISPLAY",
                                                          "GSETTINGS_BACKEND",
                                                          "NO_COLOR"};

// Folders the program or the tools it runs keep the user's files or sockets in.
constexpr std::array<std::string_view, 6> kOwnedFolders = {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                                           "XDG_CACHE_HOME",  "XDG_DATA_HOME",
                                                           "XDG_STATE_HOME",  "TMPDIR"};

bool is_plain_name(std::string_view name) {
  for (std::string_view plain : kPlainNames) {
    if (name == plain) return true;
  }
  // Any LC_* name counts as plain, for example LC_ALL or LC_TIME.
  return name.starts_with("LC_");
}

bool is_owned_folder_variable(std::string_view name) {
  for (std::string_view folder : kOwnedFolders) {
    if (name == folder) return true;
  }
  return false;
}

// True when `path` is absolute and names, without following a link at its end, a thing of
// the kind `type` (an S_IF* value) that `uid` owns.
bool owned(std::string_view path, mode_t type, uid_t uid) {
  // A NUL inside the view would cut the C string short, so lstat would judge a different path from
  // the one passed on. An empty value from value_or("") fails here too.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return false;
  struct stat st {};
  const std::string copy(path);
  // With lstat, a link the account owns has type S_IFLNK, so it fails even when it points at a
  // folder.
  return ::lstat(copy.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

// True when every address of a D-Bus address list is a unix socket path whose folder the
// account owns. Escaped bytes (%xx) are not decoded: such an address is dropped.
bool bus_reaches_own_folder(std::string_view addresses, uid_t uid) {
  // An empty list passes nothing. Empty entries between ';' are skipped: in "unix:path=/a/b;" only
  // the folder /a is checked.
  if (addresses.empty()) return false;
  while (!addresses.empty()) {
    const std::size_t end = addresses.find(';');
    std::string_view address = addresses.substr(0, end);
    addresses = end == std::string_view::npos ? std::string_view{} : addresses.substr(end + 1);
    if (address.empty()) continue;
    // Any other transport fails the whole list. So does a unix address without path=, such as an
    // abstract one (checked below).
    if (!address.starts_with("unix:")) return false;
    std::optional<std::string_view> path;
    std::string_view keys = address.substr(5);
    while (!keys.empty()) {
      const std::size_t comma = keys.find(',');
      std::string_view pair = keys.substr(0, comma);
      keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
      // When path= appears twice, the last one is checked.
      if (pair.starts_with("path=")) path = pair.substr(5);
    }
    if (!path || path->find('%') != std::string_view::npos) return false;
    const std::size_t slash = path->rfind('/');
    // No slash means a relative path. A slash at 0 is a socket directly in "/", such as "/bus",
    // whose folder is the root folder. Both are refused.
    if (slash == std::string_view::npos || slash == 0) return false;
    if (!owned(path->substr(0, slash), S_IFDIR, uid)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> owner_environment(const std::vector<std::string>& given,
                                           const OwnerAccount& account) {
  // These go in first so the name lookup below skips any given HOME, USER, LOGNAME, SHELL or PATH.
  // An account with no shell gets /bin/sh.
  std::vector<std::string> env = {
      "HOME=" + account.home,
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      "SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell),
      std::string("PATH=") + kOwnerPath,
  };
  // Worked out once, before the loop, because a relative WAYLAND_DISPLAY is only trusted inside a
  // runtime folder that passes.
  const bool runtime_passes =
      owned(env_get(given, "XDG_RUNTIME_DIR").value_or(""), S_IFDIR, account.uid);
  for (const std::string& entry : given) {
    const std::size_t eq = entry.find('=');
    // An entry with no '=', or one starting with '=', has no name and is dropped.
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name(entry.data(), eq);
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    // Any name already in env is skipped: the fixed five, or an earlier entry of the same name
    // that passed.
    if (env_get(env, std::string(name))) continue;  // the first of a name, as getenv reads it
    bool passes = false;
    if (name.starts_with("QUORVEL_") || name.starts_with("QVNIMBREL_")) {
      passes = true;
    } else if (is_plain_name(name)) {
      // DISPLAY=:0 or LANG=C.UTF-8 pass. Any value with a '/' might name a file and is dropped.
      passes = value.find('/') == std::string_view::npos;
    } else if (is_owned_folder_variable(name)) {
      passes = owned(value, S_IFDIR, account.uid);
    } else if (name == "XAUTHORITY") {
      passes = owned(value, S_IFREG, account.uid);
    } else if (name == "WAYLAND_DISPLAY") {
      // An absolute value must be a socket the account owns. A bare name such as "wayland-0"
      // passes only when the runtime folder passed, and it must contain no '/' that could climb
      // out of it.
      passes = value.starts_with("/")
                   ? owned(value, S_IFSOCK, account.uid)
                   : runtime_passes && !value.empty() && value.find('/') == std::string_view::npos;
    } else if (name == "DBUS_SESSION_BUS_ADDRESS") {
      passes = bus_reaches_own_folder(value, account.uid);
    }
    if (passes) env.push_back(entry);
  }
  return env;
}

}  // namespace qvn::cli
