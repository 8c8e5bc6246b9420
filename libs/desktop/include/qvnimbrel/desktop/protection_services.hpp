// The protection control's entries of the shell's start-up and tray table.
#pragma once

#include "qvnimbrel/desktop/services.hpp"

namespace qvn::desktop {

// Fills rearm_from_flag, start_supervisor, read_protection_flag, start_status_poll and
// on_tray_toggle with the process's protection switch, supervisor, health poll and toggle.
void add_protection_services(ShellServices& services);

}  // namespace qvn::desktop
