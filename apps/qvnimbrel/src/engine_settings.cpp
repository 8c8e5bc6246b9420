// The settings helpers shared by proxy, start and disconnect.
#include "commands.hpp"
#include "console.hpp"

namespace qvn::cli {

EngineSettings cli_engine_settings(const std::optional<std::string>& base_url,
                                   const std::optional<std::string>& api_key) {
  EngineSettings settings = resolve_engine_settings(base_url, api_key);
  if (base_url && settings.managed_is_source && settings.engine_url != *base_url) {
    note("--base-url ignored; your organisation's managed configuration sets the Engine URL to " +
         settings.engine_url);
  }
  return settings;
}

Result<void> remove_saved_api_key() {
  const auto path = state_dir() / "config.json";
  SavedConfig config = load_saved_config(path);
  config.api_key.reset();
  return save_saved_config(config, path);
}

}  // namespace qvn::cli
