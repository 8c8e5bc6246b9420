/*
 * Undoes the interception set-up for the current user. It clears the desktop PAC setting, deletes
 * the CA by nickname from each NSS database it can find, and removes the system-store copy. The
 * removal steps ignore their own results. The verdict instead rests on later checks: nss_lists_ca
 * on each database and look_for on the system-store file, so a removal that did nothing still
 * shows up. All problems found are joined with "; " into one Error, so a single call reports every
 * leftover at once. root_removal_step separately tells a caller whether a root-only command is
 * still needed and gives its text.
 */
#include "qvnimbrel/intercept/uninstall.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "home_paths.hpp"
#include "presence.hpp"
#include "qvnimbrel/intercept/coverage.hpp"
#include "qvnimbrel/intercept/desktop.hpp"
#include "qvnimbrel/intercept/tools.hpp"
#include "qvnimbrel/intercept/trust.hpp"

namespace qvn::intercept {
namespace {

// The NSS databases to clean; those that cannot be used are noted with the reason.
std::vector<std::string> databases_to_clean(const Platform& platform,
                                            std::vector<UnusableNssPath>& not_cleaned) {
  std::vector<std::string> databases;
  if (auto home = platform.home()) {
    // The per-user database is counted only when its cert9.db file is present, and it is handed to
    // certutil with the "sql:" prefix that selects the SQLite format of NSS.
    const std::filesystem::path dir = *home / ".pki" / "nssdb";
    const Presence db = look_for(dir / "cert9.db");
    if (db.present) {
      databases.push_back("sql:" + dir.string());
    } else if (db.unknown()) {
      not_cleaned.push_back({dir.string(), "cannot be read: " + qvn::os_error_text(db.error)});
    }
  }
  // Firefox profile databases join the list, and those that find_firefox_databases could not use
  // carry their own reasons into not_cleaned.
  FirefoxDatabases firefox = find_firefox_databases(platform);
  for (std::string& db : firefox.databases) databases.push_back(std::move(db));
  for (UnusableNssPath& unusable : firefox.unusable) not_cleaned.push_back(std::move(unusable));
  return databases;
}

// Deletes the CA file and rebuilds the trust bundle with update-ca-certificates --fresh. Results
// are discarded because uninstall_interception looks at the file again afterwards to judge
// success.
void remove_from_system_store(const Platform& platform) {
  const std::string file = platform.system_store_file.string();
  if (runs_as_root(platform)) {
    (void)::unlink(file.c_str());
    (void)run_tool("update-ca-certificates", {"--fresh"}, platform);
    return;
  }
  // sudo -n never prompts and fails at once when a password would be needed. The rebuild runs only
  // if the rm through sudo succeeded.
  if (run_tool("sudo", {"-n", "rm", "-f", file}, platform).success) {
    (void)run_tool("sudo", {"-n", "update-ca-certificates", "--fresh"}, platform);
  }
}

}  // namespace

Result<void> uninstall_interception(const Platform& platform) {
  // Another user's HOME is left as it is: nothing in it may lead this process out of it.
  if (auto own = home_is_own(platform); !own) return own;
  std::vector<std::string> problems;
  // A failure to clear the desktop setting is recorded but does not stop the trust cleanup that
  // follows.
  if (auto cleared = clear_pac(platform); !cleared) problems.push_back(cleared.error().message);

  // Without certutil nothing can be removed or checked, and nothing was trusted through it.
  std::vector<UnusableNssPath> not_cleaned;
  bool nss_left = false;
  if (has_certutil(platform)) {
    const std::vector<std::string> databases = databases_to_clean(platform, not_cleaned);
    for (const std::string& db : databases) {
      (void)run_tool("certutil", {"-d", db, "-D", "-n", kCaNickname}, platform);
    }
    // A copy that could not be looked at may be there: its removal is tried all the same.
    if (!look_for(platform.system_store_file).absent()) remove_from_system_store(platform);
    // Each database is listed again only after all deletions and the system-store removal. A
    // database that cannot be listed is reported with substr(4), which drops the first four
    // characters (the "sql:" prefix for the home database built above).
    for (const std::string& db : databases) {
      auto listed = nss_lists_ca(db, platform);
      if (!listed) {
        not_cleaned.push_back({db.substr(4), listed.error().message});
      } else if (*listed) {
        nss_left = true;
      }
    }
  } else if (!look_for(platform.system_store_file).absent()) {
    remove_from_system_store(platform);
  }

  const std::string file = platform.system_store_file.string();
  const Presence store = look_for(platform.system_store_file);
  const bool file_left = store.present;
  // When the file remains and the process is not root, the message gives the exact sudo commands.
  // As root, the same leftover falls to the generic message, since root removal already ran.
  if (file_left && !runs_as_root(platform)) {
    problems.push_back(
        "the interception CA is STILL TRUSTED system-wide after uninstall. Removing it from "
        "the system store needs root \u2014 run: sudo rm " +
        file + " && sudo update-ca-certificates --fresh");
  } else if (nss_left || file_left) {
    problems.push_back(std::string("the interception CA is STILL TRUSTED after uninstall. Remove "
                                   "it by hand before trusting this machine again: certutil -d "
                                   "sql:$HOME/.pki/nssdb -D -n ") +
                       kCaNickname + ", and check " + file + " is gone.");
  }
  // An unreadable store is neither present nor absent, so neither message above covered it.
  if (store.unknown()) {
    problems.push_back("the CA may still be trusted system-wide: " +
                       store.unknown_text(platform.system_store_file));
  }
  for (const UnusableNssPath& db : not_cleaned) {
    problems.push_back("the CA may still be trusted in " + db.path +
                       ", which was not cleaned: " + db.reason);
  }
  if (problems.empty()) return ok();
  std::string text;
  // Problems keep the order found, e.g. two give "a; b" with no leading separator.
  for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return Error(std::move(text));
}

// Returns the command a user must run as root, or nullopt when none is needed: the file is known
// absent, the process is root, or "sudo -n true" succeeds so later sudo -n calls can remove it
// without a prompt.
std::optional<std::string> root_removal_step(const Platform& platform) {
  // A copy that could not be looked at may be there, and only root can see to it.
  if (look_for(platform.system_store_file).absent()) return std::nullopt;
  if (runs_as_root(platform)) return std::nullopt;
  if (run_tool("sudo", {"-n", "true"}, platform).success) return std::nullopt;
  const std::string path = platform.system_store_file.string();
  return "sudo rm " + path + " && sudo update-ca-certificates --fresh";
}

}  // namespace qvn::intercept
