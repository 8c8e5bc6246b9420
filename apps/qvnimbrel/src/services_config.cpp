// Settings, ports and the saved configuration, from the config library.
#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/config/managed_config.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/config/urls.hpp"
#include "services.hpp"

namespace qvn::cli {

// Both lookups go straight to the config library; the uid is read again on every call rather than
// kept.
std::filesystem::path state_dir() {
  return qvn::config::state_dir();
}
std::uint32_t current_uid() {
  return qvn::config::current_uid();
}

// The ports and the PAC URL are both keyed by the uid of the running process, so two users on one
// machine get different values.
config::AgentPorts agent_ports() {
  return qvn::config::agent_ports(current_uid());
}

std::string user_pac_url() {
  return qvn::config::pac_url(current_uid());
}

// The two flags are passed on together as one ConfigOverrides; how they rank against the other
// sources is decided inside resolve_engine_config.
config::EffectiveConfig resolve_engine_settings(const std::optional<std::string>& base_url,
                                                const std::optional<std::string>& api_key) {
  qvn::config::ConfigOverrides flags;
  flags.base_url = base_url;
  flags.api_key = api_key;
  return qvn::config::resolve_engine_config(flags);
}

// True only when the source recorded for engine_url is managed; for example, a URL that came from
// a flag or from config.json gives false.
bool engine_url_is_managed(const config::EffectiveConfig& settings) {
  return settings.sources[qvn::config::Setting::engine_url] == qvn::config::SettingSource::managed;
}

// Only the API key of the environment overrides is used here; any other override read from the
// environment is dropped.
std::optional<std::string> env_api_key() {
  return qvn::config::read_env_overrides().api_key;
}

// The managed configuration is loaded again on each call.
std::optional<std::string> managed_engine_url() {
  return qvn::config::load_managed_config().engine_url;
}

bool is_local_engine(const std::string& url) {
  return qvn::config::is_local_engine(url);
}
bool is_cloud_engine(const std::string& url) {
  return qvn::config::is_cloud_engine(url);
}
std::optional<std::string> url_origin(const std::string& url) {
  return qvn::config::url_origin(url);
}
// The library constants are copied into owned strings.
std::string cloud_engine_url() {
  return std::string(qvn::config::kCloudEngineUrl);
}
std::string hosted_dashboard_url() {
  return std::string(qvn::config::kCloudDashboardUrl);
}

}  // namespace qvn::cli
