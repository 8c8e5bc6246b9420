// NSS databases of the user: the shared one under ~/.pki and those of Firefox profiles.
#include <algorithm>
#include <array>

#include "presence.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/intercept/trust.hpp"
#include "text_lines.hpp"

namespace qvn::intercept {
namespace fs = std::filesystem;

namespace {

// The Firefox folders under HOME that are searched, in this order; the order sets the order of the
// databases found.
constexpr std::array<const char*, 3> kFirefoxRoots = {
    ".mozilla/firefox",
    "snap/firefox/common/.mozilla/firefox",
    ".var/app/org.mozilla.firefox/.mozilla/firefox",
};

}  // namespace

std::optional<std::string> user_nss_db(const Platform& platform) {
  auto home = platform.home();
  if (!home) return std::nullopt;
  return "sql:" + (*home / ".pki" / "nssdb").string();
}

// Entries come only from sections whose header starts with "[profile" in any case, and only once a
// Path= has been seen. Keys are matched case-sensitively, and the last Path= in a section wins.
// IsRelative stays true unless its value is "0". For example,
// "[Profile0]\nPath=abc\n[Install1]\nPath=x" gives the single entry {abc, relative}.
std::vector<ProfileEntry> parse_profiles_ini(std::string_view text) {
  std::vector<ProfileEntry> entries;
  bool in_profile = false;
  ProfileEntry pending;
  bool has_path = false;
  // Called at each new header and once at the end, so that the last section is not lost.
  auto flush = [&] {
    if (in_profile && has_path) entries.push_back(pending);
  };
  for (std::string_view line : trimmed_lines(text)) {
    if (line.front() == '[') {
      flush();
      in_profile = qvn::text::to_lower(line).starts_with("[profile");
      pending = ProfileEntry{};
      has_path = false;
      continue;
    }
    if (!in_profile) continue;
    if (line.starts_with("Path=")) {
      pending.path = std::string(qvn::text::trim(line.substr(5)));
      has_path = true;
    } else if (line.starts_with("IsRelative=")) {
      pending.is_relative = qvn::text::trim(line.substr(11)) != "0";
    }
  }
  flush();
  return entries;
}

// An absent profiles.ini is passed over silently; any other read error is reported as unusable,
// and a file that is not valid UTF-8 is skipped without a report. A profile with no cert9.db is
// passed over, while one whose cert9.db cannot be checked is reported with its folder.
FirefoxDatabases find_firefox_databases(const Platform& platform) {
  FirefoxDatabases found;
  auto home = platform.home();
  if (!home) return found;
  for (const char* rel : kFirefoxRoots) {
    fs::path root = *home / rel;
    auto ini = qvn::read_file(root / "profiles.ini");
    if (!ini) {
      if (!is_absent(ini.error().os_code)) {
        found.unusable.push_back(
            {(root / "profiles.ini").string(), "cannot be read: " + ini.error().message});
      }
      continue;
    }
    if (!qvn::text::is_valid_utf8(*ini)) continue;
    for (const ProfileEntry& entry : parse_profiles_ini(*ini)) {
      // A relative path resolves against the root that holds its profiles.ini.
      fs::path dir = entry.is_relative ? root / entry.path : fs::path(entry.path);
      const Presence cert9 = look_for(dir / "cert9.db");
      if (!cert9.present) {
        if (cert9.unknown()) {
          found.unusable.push_back(
              {dir.string(), "cannot be read: " + qvn::os_error_text(cert9.error)});
        }
        continue;
      }
      std::string db = "sql:" + dir.string();
      // The same folder listed twice, or by two roots, is kept once, at its first place.
      if (std::find(found.databases.begin(), found.databases.end(), db) == found.databases.end()) {
        found.databases.push_back(std::move(db));
      }
    }
  }
  return found;
}

std::vector<std::string> firefox_profiles(const Platform& platform) {
  return find_firefox_databases(platform).databases;
}

// Each root's profiles.ini is listed whether or not it exists, so that its creation is noticed. A
// file that cannot be read or is not valid UTF-8 contributes only itself.
std::vector<fs::path> firefox_trust_files(const Platform& platform) {
  std::vector<fs::path> files;
  auto home = platform.home();
  if (!home) return files;
  for (const char* rel : kFirefoxRoots) {
    fs::path root = *home / rel;
    files.push_back(root / "profiles.ini");
    auto ini = qvn::read_file(root / "profiles.ini");
    if (!ini || !qvn::text::is_valid_utf8(*ini)) continue;
    // Every listed profile, with its database or not yet: Firefox makes it on first use.
    for (const ProfileEntry& entry : parse_profiles_ini(*ini)) {
      fs::path dir = entry.is_relative ? root / entry.path : fs::path(entry.path);
      fs::path db = dir / "cert9.db";
      // Duplicates are dropped, keeping the first occurrence.
      if (std::find(files.begin(), files.end(), db) == files.end()) files.push_back(db);
    }
  }
  return files;
}

}  // namespace qvn::intercept
