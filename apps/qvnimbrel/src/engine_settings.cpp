// The settings helpers shared by proxy, start and disconnect.
#include "commands.hpp"
#include "console.hpp"
#include "qvnimbrel/config/saved_config.hpp"

namespace qvn::cli {

// Command-line values are passed as overrides to resolve_engine_config, which ranks them against
// the environment, saved config and managed configuration. A --base-url that managed configuration
// overrode produces a note on stderr; one equal to the managed URL passes silently.
config::EffectiveConfig cli_engine_settings(const std::optional<std::string>& base_url,
                                            const std::optional<std::string>& api_key) {
  config::ConfigOverrides flags;
  flags.base_url = base_url;
  flags.api_key = api_key;
  config::EffectiveConfig settings = config::resolve_engine_config(flags);
  const bool url_is_managed =
      settings.sources[config::Setting::engine_url] == config::SettingSource::managed;
  if (base_url && url_is_managed && settings.engine_url != *base_url) {
    note("--base-url ignored; your organisation's managed configuration sets the Engine URL to " +
         settings.engine_url);
  }
  return settings;
}

// Forwards to the saved-config layer unchanged, so the true and false results keep their meaning
// from there.
Result<bool> remove_saved_api_key(std::string_view revoked_key) {
  return config::remove_saved_key(revoked_key);
}

}  // namespace qvn::cli
