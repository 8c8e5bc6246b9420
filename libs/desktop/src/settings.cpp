#include "qvnimbrel/desktop/settings.hpp"

#include "qvnimbrel/config/managed_config.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/saved_config.hpp"

namespace qvn::desktop {

config::EffectiveConfig shell_settings() {
  return config::resolve_effective_config(config::load_managed_config(), {}, {},
                                          config::load_config(config::config_path()));
}

}  // namespace qvn::desktop
