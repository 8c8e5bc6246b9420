// The shell's set-up step, run once on the GUI thread when the main loop is ready:
// re-arm, supervisor, update loop, window geometry, tray, first tray state, health poll,
// and the main window when the device is not connected or no tray host is there to show
// the tray item.
#pragma once

#include <string>
#include <utility>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/host.hpp"

namespace qvn::desktop {

// The parts of the running shell that its set-up step and its tray items start or ask.
// The shell implements it over the objects it owns; tests over a recording.
class ShellParts {
 public:
  virtual ~ShellParts() = default;

  // Turns protection back on when the switch says so (before the supervisor).
  virtual void rearm_from_flag() = 0;
  // Starts the proxy supervisor task; returns at once.
  virtual void start_supervisor() = 0;
  // Starts the update check loop task; returns at once.
  virtual void start_update_loop() = 0;
  // True when the protection switch reads On (Off, missing and unreadable are all false).
  virtual bool protection_switch_on() = 0;
  // Starts the health poll task; returns at once.
  virtual void start_status_poll() = 0;
  // Restores the saved geometry of the main window; false when there is no main window.
  virtual bool restore_main_window() = 0;
  // Builds the tray; an error fails the set-up.
  virtual Result<void> build_tray() = 0;
  // The agent's ports: proxy listening, PAC serving.
  virtual std::pair<bool, bool> probe_agent_ports() = 0;
  // True when the resolved settings hold a device key.
  virtual bool device_connected() = 0;
  // True when a tray host is there now: a StatusNotifier watcher on the session bus with a
  // host behind it.
  virtual bool tray_host_present() = 0;
  // The tray's "toggle" item, called on the GUI thread.
  virtual void toggle_protection() = 0;
  // The tray's "updates" item, after surfacing Settings: starts one update check task.
  virtual void start_tray_update_check() = 0;
};

// The agent's ports as the real set-up probes them.
std::pair<bool, bool> probe_agent_ports();
// Whether the resolved settings hold a device key.
bool device_connected();

// Runs the steps in order. The error is the tray's; the caller makes it fatal with
// "Failed to setup app: {error}".
Result<void> setup_app(Host& host, ShellParts& parts);

}  // namespace qvn::desktop
