// The shell's entry: logging, single instance, the configuration, the display, the set-up
// step and the GTK main loop.
#pragma once

#include <functional>

#include "gtk_host.hpp"
#include "main_window.hpp"
#include "notifier.hpp"
#include "page_view.hpp"
#include "qvnimbrel/desktop/account.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/removal.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/setup.hpp"
#include "qvnimbrel/desktop/shell_config.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/desktop/tray_model.hpp"
#include "tray.hpp"

namespace qvn::shell {

// The running shell: its runtime first (the clock, the blocking pool, the tasks, the stop
// and the GUI hand-over), then the tray's state, the protection switch, the supervisor, the
// removal, the account settings, the notifier, the tray, the host, the page's links, the
// main window, the tray's toggle and the health poll, built in start-up order; each part
// gets the others it calls through its constructor. One per process, made by run(), which
// ends the process with _exit and so never destroys it.
struct Shell final : desktop::ShellParts {
  explicit Shell(desktop::Clock& clock) : runtime(clock) {}

  desktop::Runtime runtime;
  desktop::TrayState tray_state;
  desktop::ProtectionSwitch protection{runtime};
  desktop::Supervisor supervisor{protection, runtime.clock()};
  desktop::Removal removal{desktop::RemovalContext::current(runtime)};
  desktop::AccountSettings account = desktop::builtin_account_settings();
  Notifier notifier{runtime};
  Tray tray{tray_state};
  GtkHost host{runtime, notifier, tray, window};
  PageLinks page{host, {runtime, protection, supervisor, removal, account}};
  MainWindow window{page};
  desktop::TrayToggle toggle{protection, runtime.clock(),
                             [this] { return &tray_state.toggle_in_flight; }};
  desktop::HealthPoll health_poll{protection, runtime.clock()};
  desktop::ShellConfig config;
  bool set_up = false;

  void rearm_from_flag() override;
  void start_supervisor() override;
  void start_update_loop() override;
  bool protection_switch_on() override;
  void start_status_poll() override;
  bool restore_main_window() override;
  Result<void> build_tray() override;
  std::pair<bool, bool> probe_agent_ports() override;
  bool device_connected() override;
  bool tray_host_present() override;
  void toggle_protection() override;
  void start_tray_update_check() override;
};

struct ShellOptions {
  // Set only in the test twin of the program: started after the set-up step.
  std::function<void(Shell&)> start_test_hooks;
  // Set only in the test twin: the host keeps every emitted event for the hooks.
  bool record_events = false;
};

// Never returns: the process ends with the application's exit status.
[[noreturn]] void run(int argc, char** argv, const ShellOptions& options);

}  // namespace qvn::shell
