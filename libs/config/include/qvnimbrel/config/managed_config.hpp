// The organisation's managed configuration (/etc/quorvel/managed.json).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"

namespace qvn::config {

inline constexpr const char* kManagedConfigPath = "/etc/quorvel/managed.json";

// Present values are never empty and carry no white space at either end.
struct ManagedConfig {
  // Either one notice about the whole file, or one notice per ignored key, in order.
  std::vector<std::string> problems;
  std::optional<std::string> engine_url;
  std::optional<std::string> enrolment_token;
  std::optional<std::string> updater_enabled;
  std::optional<std::string> update_url;
  std::optional<std::string> disclosure;
  std::optional<std::string> on_engine_unreachable;
  std::optional<std::string> triage_setting;
};

// Without a root: reads kManagedConfigPath and requires the owner root. With a root:
// reads <root>/etc/quorvel/managed.json and requires the owner of <root> itself.
// Never fails; problems travel in the result.
ManagedConfig load_managed_config(const std::optional<std::filesystem::path>& root = std::nullopt);

// Opens, checks owner and mode on the open file, reads and parses it.
ManagedConfig read_managed_file(const std::filesystem::path& path, uid_t required_owner);

// The recognised members of a parsed object, with the key notices in document order.
ManagedConfig parse_managed_keys(std::string_view path_text, const Json& object);

// A result whose only content is "managed configuration at {path} could not be read
// ({reason}); none of it was applied".
ManagedConfig unreadable_managed_config(std::string_view path_text, std::string_view reason);

// The text of an updater_enabled value: a string, "true"/"false", or the decimal text
// of an integer within the signed 64-bit range; nothing for any other value.
std::optional<std::string> updater_enabled_text(const Json& value);

// The short reason text of an errno ("permission denied", "is a directory", ...).
std::string_view managed_error_reason(int os_code);

}  // namespace qvn::config
