#include "qvnimbrel/config/saved_config.hpp"

#include <array>
#include <cerrno>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/config/paths.hpp"

namespace qvn::config {
namespace {

constexpr std::array<std::string_view, 3> kKeys = {"base_url", "api_key", "dashboard_url"};

std::optional<std::string>& field(Config& config, std::size_t index) {
  switch (index) {
    case 0:
      return config.base_url;
    case 1:
      return config.api_key;
    default:
      return config.dashboard_url;
  }
}

const std::optional<std::string>& field(const Config& config, std::size_t index) {
  return field(const_cast<Config&>(config), index);
}

// Fails with the reason on invalid content (not one object, a known key twice or of
// another type).
Result<Config> parse_config(std::string_view bytes) {
  auto parsed = read_json(bytes);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->value.is_object()) return Error("not a JSON object");
  Config config;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    std::string key(kKeys[i]);
    if (parsed->is_duplicate("/" + key)) return Error(key + " appears twice");
    const Json* value = json_member(parsed->value, key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return Error(key + " is not a string");
    field(config, i) = value->get<std::string>();
  }
  return config;
}

// The value a server reads from a header: without the spaces and tabs at either end.
std::string_view header_value_as_read(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

Error unreplaceable(const std::filesystem::path& path, std::string_view reason) {
  return Error("cannot read " + path.string() + ": " + std::string(reason) + "; not replacing it");
}

}  // namespace

Config load_config(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) return {};
  auto config = parse_config(*bytes);
  return config.ok() ? *config : Config{};
}

Result<Config> load_config_to_change(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) {
    const int code = bytes.error().os_code;
    if (code == ENOENT || code == ENOTDIR) return Config{};
    return unreplaceable(path, bytes.error().message);
  }
  auto config = parse_config(*bytes);
  if (!config.ok()) return unreplaceable(path, config.error().message);
  return config;
}

Result<std::string> config_to_json(const Config& config) {
  Json object = Json::object();
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (const auto& value = field(config, i)) object[std::string(kKeys[i])] = *value;
  }
  return write_json_pretty(object);
}

Result<void> save_config(const std::filesystem::path& path, const Config& config) {
  if (auto dir = ensure_private_dir(path); !dir.ok()) return dir;
  auto bytes = config_to_json(config);
  if (!bytes.ok()) return bytes.error();
  return write_file_atomic(path, *bytes, 0600);
}

Result<void> check_config_can_be_saved(const std::filesystem::path& path, const Config& config) {
  if (auto dir = ensure_private_dir(path); !dir.ok()) return dir;
  auto bytes = config_to_json(config);
  if (!bytes.ok()) return bytes.error();
  return try_write_beside(path, *bytes, 0600);
}

bool same_api_key(std::string_view a, std::string_view b) {
  return header_value_as_read(a) == header_value_as_read(b);
}

Result<bool> remove_saved_key(std::optional<std::string_view> only_key) {
  const std::filesystem::path config_file = config_path();
  // A damaged file reads as empty and is rewritten: a sign-out must always be able to
  // drop the credential, even at the cost of the saved URLs it could not read.
  Config config = load_config(config_file);
  if (only_key && config.api_key && !same_api_key(*config.api_key, *only_key)) return false;
  config.api_key.reset();
  if (auto saved = save_config(config_file, config); !saved.ok()) return saved.error();
  return true;
}

Result<bool> sign_out_locally(std::optional<std::string_view> rejected_key) {
  auto removed = remove_saved_key(rejected_key);
  if (!removed.ok()) return removed.error();
  // Another key is saved than the rejected one (a newer connect, or the rejected key came
  // from elsewhere): it was not refused, so there is nothing to sign out of.
  if (!*removed) return false;
  const std::filesystem::path protection_file = protection_path();
  if (auto dir = ensure_private_dir(protection_file); !dir.ok()) return dir.error();
  if (auto written = write_file_atomic(protection_file, kProtectionDisabled, 0600); !written.ok()) {
    return written.error();
  }
  return true;
}

}  // namespace qvn::config
