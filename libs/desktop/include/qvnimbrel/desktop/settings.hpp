// The shell's view of the agent's settings: the managed configuration and config.json
// only. The shell never reads the command line or the environment for these settings, so
// a device key given only through the environment counts as not connected.
#pragma once

#include "qvnimbrel/config/effective_config.hpp"

namespace qvn::desktop {

config::EffectiveConfig shell_settings();

}  // namespace qvn::desktop
