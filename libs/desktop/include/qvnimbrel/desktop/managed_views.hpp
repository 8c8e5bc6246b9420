// What the organisation has set for this machine, and the disclosure line: both from the
// shell's resolution of its settings (managed configuration and config.json only; the
// environment plays no part for the shell).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/json.hpp"

namespace qvn::desktop {

struct ManagedSettingRow {
  std::string key;
  std::string label;
  std::string value;
};

struct ManagedSettingsView {
  std::vector<ManagedSettingRow> settings;  // in the fixed order of the seven keys
  std::vector<std::string> problems;        // the loader's texts, unchanged
};

struct DisclosureNotice {
  bool metadata_only = false;
  bool self_hosted = false;
  bool organisation_set = false;
};

// `managed_root` reads <root>/etc/quorvel/managed.json instead of the system's file.
// Logs one "managed configuration" warning per problem, at every call.
// `url` with the password of its user information, if any, shown as "***". The user
// information runs from after "://" (or the start) to the last "@" of the URL; everything
// after its first ":" up to that "@" is hidden, so a password holding an unescaped "/", "?",
// "#" or "@" is hidden whole, and an "@" in a path, query or fragment may hide more than a
// password.
std::string url_without_password(std::string_view url);

ManagedSettingsView managed_settings_rows(
    const std::optional<std::filesystem::path>& managed_root = std::nullopt);
DisclosureNotice build_disclosure_notice(
    const std::optional<std::filesystem::path>& managed_root = std::nullopt);

// {"settings":[{"key","label","value"}…],"problems":[…]}
Json to_json(const ManagedSettingsView& view);
// {"disclosure":"metadata_only"|"masked","deployment":"self_hosted"|"cloud",
//  "organisation_set":bool}
Json to_json(const DisclosureNotice& notice);

}  // namespace qvn::desktop
