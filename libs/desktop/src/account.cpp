/*
 * Builds the settings and callbacks that the update code needs, and starts the update work as
 * named runtime tasks. update_context wraps a Host and a Supervisor into an UpdateContext whose
 * callbacks capture them by reference, so both must outlive every context and every task that uses
 * one. Each start_ function launches one task that builds a fresh context when it runs. One task
 * runs a single check after connecting, one runs the periodic loop that sleeps on the runtime
 * clock, and one runs a tray check that shows its notices as notifications.
 */
#include "qvnimbrel/desktop/account.hpp"

#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/shell_config.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/update/install.hpp"
#include "qvnimbrel/update/schedule.hpp"

namespace qvn::desktop {
AccountSettings builtin_account_settings() {
  AccountSettings settings;
  settings.update_key = builtin_update_pubkey();
  settings.builtin_feed = std::string(builtin_update_feed_url());
  return settings;
}

update::UpdateContext update_context(Host& host, Supervisor& supervisor,
                                     const AccountSettings& settings) {
  update::UpdateContext context;
  context.update_key = settings.update_key;
  context.builtin_feed = settings.builtin_feed;
  context.managed_root = settings.managed_root;
  // The callback sends every event to all targets and reports success whatever host.emit does.
  context.emit = [&host](const std::string& event, const Json& payload) -> Result<void> {
    host.emit(event, payload, EventTarget::all);
    return ok();
  };
  // The restart count and state are read from the supervisor at each call, not when the context is
  // built.
  context.proxy_restarts = [&supervisor] { return supervisor.restart_count(); };
  context.supervisor_state = [&supervisor] {
    return std::string(supervisor_state_text(supervisor.state()));
  };
  context.restart = [&host] { return host.restart(); };
  return context;
}

void start_update_check_after_connect(Runtime& runtime, Host& host, Supervisor& supervisor,
                                      const AccountSettings& settings) {
  // The check's result is discarded, and the stop token is not passed on.
  runtime.start_task("update-connect", [&host, &supervisor, &settings](std::stop_token) {
    (void)update::run_update_check(update_context(host, supervisor, settings), false);
  });
}

void start_update_loop(Runtime& runtime, Host& host, Supervisor& supervisor,
                       const AccountSettings& settings) {
  Clock& clock = runtime.clock();
  // The clock, host, supervisor and settings are captured by reference, so they must outlive the
  // task.
  runtime.start_task("update-loop", [&host, &supervisor, &settings, &clock](std::stop_token stop) {
    // What a run that ended during its download left beside the AppImage.
    update::remove_unfinished_downloads(update::install_lock_path(update::update_paths()));
    // The sleeper passes the task's stop token to the clock, so a stop request can cut a sleep
    // short.
    update::update_check_loop(
        update_context(host, supervisor, settings),
        [stop, &clock](std::chrono::seconds interval) { return clock.sleep_for(interval, stop); });
  });
}

void start_tray_update_check(Runtime& runtime, Host& host, Supervisor& supervisor,
                             const AccountSettings& settings) {
  runtime.start_task("update-tray", [&host, &supervisor, &settings](std::stop_token) {
    update::tray_check_for_updates(update_context(host, supervisor, settings),
                                   [&host](const update::TrayNotice& notice) {
                                     // Each notice from the tray check becomes one desktop
                                     // notification with its title and body.
                                     host.show_notification(notice.title, notice.body);
                                   });
  });
}

}  // namespace qvn::desktop
