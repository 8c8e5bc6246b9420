// The shell's set-up step, run once on the GUI thread when the main loop is ready:
// re-arm, supervisor, update loop, window geometry, tray, first tray state, health poll,
// and the main window when the device is not connected.
#pragma once

#include <functional>
#include <string>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/services.hpp"

namespace qvn::desktop {

// The GUI pieces of the set-up that are not part of Host.
struct SetupSteps {
  // Restores the saved geometry of the main window; false when there is no main window.
  std::function<bool()> restore_main_window;
  // Builds the tray; an error fails the set-up.
  std::function<Result<void>()> build_tray;
  // The agent's ports: proxy listening, PAC serving.
  std::function<std::pair<bool, bool>()> probe_agent_ports;
  // True when the resolved settings hold a device key.
  std::function<bool()> device_connected;
};

// The real probe and settings; the GUI steps are left for the shell to fill.
SetupSteps default_setup_steps();

// Runs the steps in order. The error is the tray's; the caller makes it fatal with
// "Failed to setup app: {error}".
Result<void> setup_app(Host& host, const ShellServices& services, const SetupSteps& steps);

}  // namespace qvn::desktop
