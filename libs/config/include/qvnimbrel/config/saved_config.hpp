// The saved configuration (config.json) and the local sign-out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/base/result.hpp"

namespace qvn::config {

// Absent and present-but-empty are different.
struct Config {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> dashboard_url;

  bool operator==(const Config&) const = default;
};

// Never fails: a missing, unreadable or invalid file gives an empty Config.
Config load_config(const std::filesystem::path& path);

// For saving a new device key into config.json: a missing file reads as an empty Config,
// but one that exists and cannot be read or holds invalid content is an error naming it
// ("cannot read {path}: {reason}; not replacing it"), so that connecting never replaces
// saved settings it could not read.
Result<Config> load_config_to_change(const std::filesystem::path& path);

// The exact bytes save_config writes: two-space pretty JSON with the present fields in
// the order base_url, api_key, dashboard_url, no final line break; "{}" when empty.
// Fails (invalid data) only when a value is not valid UTF-8.
Result<std::string> config_to_json(const Config& config);

// Makes the directory private, then writes the file atomically with mode 0600.
Result<void> save_config(const std::filesystem::path& path, const Config& config);

// Whether save_config(path, config) could write now: makes the directory private as it
// would, then writes, flushes and removes a temporary file of the same bytes and mode in
// that directory (try_write_beside). The saved file is not touched.
Result<void> check_config_can_be_saved(const std::filesystem::path& path, const Config& config);

// Whether two API keys are one credential at the engine. A key travels as the value of an
// HTTP header, sent as given, and the server drops the spaces and tabs at either end of a
// header value: " K", "K\t" and "K" are one key there.
bool same_api_key(std::string_view a, std::string_view b);

// Removes api_key from config.json, the other fields kept. When `only_key` is given and
// config.json holds a different key (same_api_key: the device was connected again after
// `only_key` was read, or `only_key` came from elsewhere), the file is left alone and the
// answer is false. A config.json that cannot be read or parsed counts as empty and is
// rewritten without a key (its other fields are lost).
Result<bool> remove_saved_key(std::optional<std::string_view> only_key = std::nullopt);

// The 17 bytes the agent writes to protection.json when it signs out.
inline constexpr std::string_view kProtectionDisabled = R"({"enabled":false})";

// Signs this device out locally after the Engine rejected its credential: removes
// api_key from config.json, then writes {"enabled":false} to protection.json (0600); true.
// When `rejected_key` is given and config.json holds a different key (remove_saved_key's
// rule: a key saved by a connect meanwhile, or the refused one came from elsewhere), that
// key was not refused: both files are left alone and the answer is false. A damaged
// config.json counts as empty: it is rewritten as {} and protection is still turned off.
Result<bool> sign_out_locally(std::optional<std::string_view> rejected_key = std::nullopt);

}  // namespace qvn::config
