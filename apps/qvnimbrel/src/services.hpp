// What the command line uses of the settings, events, fleet, CA and interception
// libraries, in the shape the subcommands need; the records of config are used as they are.
// services_*.cpp map these onto the libraries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/config/ports.hpp"

namespace qvn::cli {

// ---- settings and local stores ----
std::filesystem::path state_dir();
std::uint32_t current_uid();

// This user's ports.
config::AgentPorts agent_ports();
// "http://127.0.0.1:{pac}/u/{uid}/proxy.pac"
std::string user_pac_url();

// The effective settings of this run with the two command-line overrides.
config::EffectiveConfig resolve_engine_settings(const std::optional<std::string>& base_url,
                                                const std::optional<std::string>& api_key);
// True when the managed configuration sets the Engine URL.
bool engine_url_is_managed(const config::EffectiveConfig& settings);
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
