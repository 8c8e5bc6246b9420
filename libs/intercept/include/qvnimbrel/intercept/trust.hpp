// Certificate trust: the local CA in the user's NSS database, every Firefox profile and,
// as root, the system store; plus enable_interception, the whole "turn it on" step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/intercept/desktop.hpp"
#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

// What one enable_interception changed, so that a start that fails later can undo it.
struct InterceptionChanges {
  DesktopProxySnapshot desktop;  // the desktop proxy values before
  // Databases that did not list the CA before and were given it.
  std::vector<std::string> nss_added;
  // The system-store file was written with a new text; its earlier text, if there was one.
  bool system_store_written = false;
  std::optional<std::string> system_store_before;
  // Run as root, why the CA was left out of the system store: its files are not root's
  // alone, so someone else may hold its key.
  std::optional<std::string> system_store_refused;
};

// Desktop proxy first, then the CA in the NSS databases and, when `id -u` says root and the
// CA's files are root's alone, in the system store. Refused for a HOME this process does not
// own, and when the desktop proxy setting cannot be read whole (snapshot_desktop_proxy), before
// anything is changed. On an error, what this call changed is undone first and the
// error is the failed step's own text (followed by what could not be undone, if anything).
Result<InterceptionChanges> enable_interception(const InterceptTargets& targets,
                                                const Platform& platform = Platform::current());

// Puts back what enable_interception changed: the earlier desktop proxy values, the CA out
// of the databases it was added to, the earlier system-store file. Every step is attempted;
// the error names each one that failed. The platform's interruption is told that an undo
// runs: only what interrupts it from now on ends its tools.
Result<void> undo_interception(const InterceptionChanges& changes,
                               const Platform& platform = Platform::current());

// `certutil -H` can be started.
bool has_certutil(const Platform& platform = Platform::current());

// "sql:$HOME/.pki/nssdb", or nothing without HOME.
std::optional<std::string> user_nss_db(const Platform& platform = Platform::current());

// "sql:{dir}" of every Firefox profile holding cert9.db, in discovery order, no repeats.
std::vector<std::string> firefox_profiles(const Platform& platform = Platform::current());

// Each Firefox root's profiles.ini and the cert9.db of every profile it lists (whether the
// file exists yet or not): the files whose change may change what firefox_profiles finds or
// what its databases trust.
std::vector<std::filesystem::path> firefox_trust_files(
    const Platform& platform = Platform::current());

// A profiles.ini or profile folder that could not be used, with the reason.
struct UnusableNssPath {
  std::string path;
  std::string reason;
  bool operator==(const UnusableNssPath&) const = default;
};
struct FirefoxDatabases {
  std::vector<std::string> databases;  // what firefox_profiles returns
  std::vector<UnusableNssPath> unusable;
};
// firefox_profiles, plus the profiles.ini files and profile folders it had to pass over:
// those that exist but cannot be read.
FirefoxDatabases find_firefox_databases(const Platform& platform = Platform::current());

struct ProfileEntry {
  std::string path;
  bool is_relative = true;
  bool operator==(const ProfileEntry&) const = default;
};
std::vector<ProfileEntry> parse_profiles_ini(std::string_view text);

struct NssToolsHint {
  std::string package;
  std::string command;
  bool operator==(const NssToolsHint&) const = default;
};
// Chosen from the words of ID_LIKE and ID in an os-release text.
NssToolsHint nss_tools_hint(std::string_view os_release_text);
// The value of `key` (unquoted, lower-cased), or "" when absent.
std::string os_release_value(std::string_view os_release_text, std::string_view key);
// One of the white-space separated words of `text` equals `word`.
bool contains_word(std::string_view text, std::string_view word);

}  // namespace qvn::intercept
