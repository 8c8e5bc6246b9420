/*
 * Resolves the shell's effective configuration through the config library.
 */
#include "qvnimbrel/desktop/settings.hpp"

namespace qvn::desktop {

config::EffectiveConfig shell_settings() {
  return config::resolve_shell_config();
}

}  // namespace qvn::desktop
