/*
 * Keeps the list of tool labels that are not monitored, stored as a JSON object with one array
 * under "unmonitored". Loading sorts the file into missing, unreadable or loaded.
 * unmonitored_tools seeds a missing file with every vendor label, so tools start unmonitored,
 * while an unreadable file counts as an empty list. monitored_tool_count applies the same rules
 * and counts vendor labels absent from the list. Saving first ensures a private directory, then
 * writes atomically.
 */
#include "qvnimbrel/config/tools_config.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/json.hpp"

namespace qvn::config {
namespace {

constexpr const char* kKey = "unmonitored";

std::optional<ToolsConfig> parse_tools(std::string_view bytes) {
  auto parsed = read_json(bytes);
  // Bad JSON, a non-object and a repeated "unmonitored" key all make the whole file unreadable.
  if (!parsed.ok() || !parsed->value.is_object()) return std::nullopt;
  if (parsed->is_duplicate(std::string("/") + kKey)) return std::nullopt;
  ToolsConfig config;
  const Json* list = json_member(parsed->value, kKey);
  // An object without the key is a valid empty list, not a missing file.
  if (list == nullptr) return config;
  if (!list->is_array()) return std::nullopt;
  for (const Json& label : *list) {
    // A single non-string element rejects the whole file, not just that element.
    if (!label.is_string()) return std::nullopt;
    config.unmonitored.push_back(label.get<std::string>());
  }
  return config;
}

}  // namespace

ToolsConfigLoad load_tools_config(const std::filesystem::path& path) {
  using Kind = ToolsConfigLoad::Kind;
  auto bytes = read_file(path);
  if (!bytes.ok()) {
    // Only ENOENT counts as missing; any other read error, such as permission denied, counts as
    // unreadable, so the file is never reseeded over.
    return {bytes.error().os_code == ENOENT ? Kind::missing : Kind::unreadable, {}};
  }
  auto config = parse_tools(*bytes);
  if (!config) return {Kind::unreadable, {}};
  return {Kind::loaded, std::move(*config)};
}

Result<std::string> tools_config_to_json(const ToolsConfig& config) {
  Json object = Json::object();
  object[kKey] = Json::array();
  for (const std::string& label : config.unmonitored) object[kKey].push_back(label);
  return write_json_pretty(object);
}

Result<void> save_tools_config(const std::filesystem::path& path, const ToolsConfig& config) {
  if (auto dir = ensure_private_dir(path); !dir.ok()) return dir;
  auto bytes = tools_config_to_json(config);
  if (!bytes.ok()) return bytes.error();
  return write_file_atomic(path, *bytes);
}

std::vector<std::string> unmonitored_tools(const std::filesystem::path& path,
                                           const std::vector<std::string>& vendor_labels) {
  ToolsConfigLoad load = load_tools_config(path);
  switch (load.kind) {
    case ToolsConfigLoad::Kind::loaded:
      // Labels come back as stored, duplicates included.
      return std::move(load.config.unmonitored);
    case ToolsConfigLoad::Kind::unreadable:
      return {};
    case ToolsConfigLoad::Kind::missing:
      break;
  }
  ToolsConfig fresh;
  // `seen` holds views into vendor_labels, which outlive this loop; the first occurrence wins, so
  // {"a","b","a"} becomes {"a","b"}.
  std::set<std::string_view> seen;
  for (const std::string& label : vendor_labels) {
    if (seen.insert(label).second) fresh.unmonitored.push_back(label);
  }
  (void)save_tools_config(path, fresh);
  return fresh.unmonitored;
}

std::int64_t monitored_tool_count(const std::filesystem::path& path,
                                  const std::vector<std::string>& vendor_labels) {
  const ToolsConfigLoad load = load_tools_config(path);
  switch (load.kind) {
    case ToolsConfigLoad::Kind::missing:
      // A missing file means every tool will be seeded as unmonitored, so none is monitored.
      return 0;
    case ToolsConfigLoad::Kind::unreadable:
      // An unreadable file means unmonitored_tools returns an empty list, so every vendor label
      // counts as monitored.
      return static_cast<std::int64_t>(vendor_labels.size());
    case ToolsConfigLoad::Kind::loaded:
      break;
  }
  const auto& unmonitored = load.config.unmonitored;
  // Linear search per label: vendor {a,b,c} with unmonitored {b} gives 2.
  return std::count_if(vendor_labels.begin(), vendor_labels.end(), [&](const std::string& label) {
    return std::find(unmonitored.begin(), unmonitored.end(), label) == unmonitored.end();
  });
}

}  // namespace qvn::config
