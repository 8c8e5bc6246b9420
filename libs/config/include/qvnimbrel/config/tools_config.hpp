// The tools settings file (tools.json): the AI tools the user left unmonitored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qvnimbrel/base/result.hpp"

namespace qvn::config {

struct ToolsConfig {
  // Vendor labels exactly as stored: duplicates kept, no trimming.
  std::vector<std::string> unmonitored;

  bool operator==(const ToolsConfig&) const = default;
};

struct ToolsConfigLoad {
  enum class Kind { missing, loaded, unreadable };
  Kind kind = Kind::missing;
  ToolsConfig config;  // meaningful for Loaded only
};

// Missing when the file does not exist; Unreadable for any other read error or invalid
// content; else Loaded. Never writes.
ToolsConfigLoad load_tools_config(const std::filesystem::path& path);

// The exact bytes save_tools_config writes. Fails only on invalid UTF-8.
Result<std::string> tools_config_to_json(const ToolsConfig& config);

// Makes the directory private, then writes the file atomically (no explicit mode).
Result<void> save_tools_config(const std::filesystem::path& path, const ToolsConfig& config);

// The callers' rule for the list of unmonitored tools:
//   Loaded: its list;
//   Missing: `vendor_labels` in order without repeats, saved to `path` (the save's
//            result is ignored) and returned;
//   Unreadable: the empty list (every tool monitored); the file is left alone.
std::vector<std::string> unmonitored_tools(const std::filesystem::path& path,
                                           const std::vector<std::string>& vendor_labels);

// How many rows of the vendor table (one label each, in `vendor_labels`) the proxy inspects,
// by the rule above, for what the shell and `qvnimbrel status` tell the user: a missing file
// counts none (the proxy's first run leaves every tool unmonitored), an unreadable one counts
// every row, a loaded one the rows whose label it does not list. Unlike unmonitored_tools it
// never writes: a status read must not change what the proxy will do.
std::int64_t monitored_tool_count(const std::filesystem::path& path,
                                  const std::vector<std::string>& vendor_labels);

}  // namespace qvn::config
