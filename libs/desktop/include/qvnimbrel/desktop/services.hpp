// The table through which the shell's start-up and tray actions reach functions that live
// beside the shell core (protection control, updates, status). The shell fills it at
// start from the libraries. An empty entry means the function does not exist yet: its
// step is skipped.
#pragma once

#include <functional>

#include "qvnimbrel/desktop/host.hpp"

namespace qvn::desktop {

struct ShellServices {
  // Start-up: turns protection back on when the switch says so (before the supervisor).
  std::function<void(Host&)> rearm_from_flag;
  // Start-up: starts the proxy supervisor task; returns at once.
  std::function<void(Host&)> start_supervisor;
  // Start-up: starts the update check loop task; returns at once.
  std::function<void(Host&)> start_update_loop;
  // Start-up and toggle: true when the protection switch reads On (Off, missing and
  // unreadable are all false). Empty: the switch reads as missing.
  std::function<bool()> read_protection_flag;
  // Start-up: starts the health poll task; returns at once.
  std::function<void(Host&)> start_status_poll;
  // The tray's "toggle" item, called on the GUI thread. Empty: choosing it does nothing.
  std::function<void(Host&)> on_tray_toggle;
  // The tray's "updates" item, after surfacing Settings: starts one update check task.
  std::function<void(Host&)> start_tray_update_check;
  // Surfacing the main window empties the interception status cache.
  std::function<void()> reset_intercept_status;
};

}  // namespace qvn::desktop
