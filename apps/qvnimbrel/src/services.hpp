// What the command line uses of the settings, events, fleet, CA and interception
// libraries, in the shape the subcommands need. services_*.cpp map these onto the
// libraries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/result.hpp"

namespace qvn::cli {

// ---- settings and local stores ----
std::filesystem::path state_dir();
std::uint32_t current_uid();

struct AgentPorts {
  std::uint16_t proxy;
  std::uint16_t pac;
  std::uint16_t extension;
};
AgentPorts agent_ports();
// "http://127.0.0.1:{pac}/u/{uid}/proxy.pac"
std::string user_pac_url();

struct SavedConfig {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> dashboard_url;
};
SavedConfig load_saved_config(const std::filesystem::path& path);
Result<void> save_saved_config(const SavedConfig& config, const std::filesystem::path& path);

struct EngineSettings {
  std::string engine_url;
  std::optional<std::string> api_key;
  std::vector<std::string> notices;
  bool managed_is_source = false;
  double local_sample_rate = 0.0;
  bool hold = false;
  bool metadata_only = false;
  int triage_mode = 0;  // 0 none, 1 escalate, 2 local
};
// Resolves the settings of this run with the two command-line overrides.
EngineSettings resolve_engine_settings(const std::optional<std::string>& base_url,
                                       const std::optional<std::string>& api_key);
// QUORVEL_API_KEY of the environment (a value that is not UTF-8 counts as unset).
std::optional<std::string> env_api_key();
// engine_url of the managed configuration at its default location.
std::optional<std::string> managed_engine_url();
bool is_local_engine(const std::string& url);
bool is_cloud_engine(const std::string& url);
std::optional<std::string> url_origin(const std::string& url);
std::string cloud_engine_url();
std::string hosted_dashboard_url();

// ---- events store ----
struct FeedEvent {
  std::int64_t id = 0;
  std::string host, app, decision, threat, preview, resolution;
  std::vector<std::string> findings;
};
// Newest first; any failure gives an empty list.
std::vector<FeedEvent> recent_feed_events(const std::filesystem::path& db, std::size_t limit);

// ---- fleet ----
enum class RevokeOutcome { revoked, already_revoked, failed };
struct RevokeResult {
  RevokeOutcome outcome;
  std::string error_text;  // the RevokeError text when not revoked
};
RevokeResult revoke_this_device(const std::string& engine_url, const std::string& api_key,
                                std::chrono::seconds timeout);

// ---- CA and interception ----
Result<void> ensure_ca();
Result<void> enable_interception(const std::string& pac_url);
void clear_pac();
struct ServiceState {
  std::string service;
  bool covered = false;
};
struct CoverageSnapshot {
  bool ca_trusted = false;
  std::vector<ServiceState> services;
  bool proxy_listening = false;
  bool pac_serving = false;
};
CoverageSnapshot coverage(const std::string& pac_url);
// Nothing, or a warning text naming what is still trusted.
std::optional<std::string> uninstall_interception();

}  // namespace qvn::cli
