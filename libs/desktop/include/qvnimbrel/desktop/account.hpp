// The device account and updates as the shell runs them: the update settings in force,
// the update checks as tasks, and the start-up and tray entries.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/update/check.hpp"

namespace qvn::desktop {

class Supervisor;

struct AccountSettings {
  // The update key and the public release feed; the build's values by default.
  std::string update_key;
  std::string builtin_feed;
  // The managed configuration's root; none: the system's managed file.
  std::optional<std::filesystem::path> managed_root;
  std::chrono::steady_clock::duration approval_deadline = std::chrono::seconds(300);
};

// The build's values (the built-in update key and release feed of the shell's configuration).
AccountSettings builtin_account_settings();

// The update checks' view of the shell: events to every window, the supervisor's state
// and restart count for the managed-policy request, and the restart.
update::UpdateContext update_context(Host& host, Supervisor& supervisor,
                                     const AccountSettings& settings);

// One non-manual check as a task of `runtime` (after connecting).
void start_update_check_after_connect(Runtime& runtime, Host& host, Supervisor& supervisor,
                                      const AccountSettings& settings);
// Start-up: the periodic check loop as a task, sleeping on the runtime's clock until its
// stop. Tray: one manual check as a task, then its notification.
void start_update_loop(Runtime& runtime, Host& host, Supervisor& supervisor,
                       const AccountSettings& settings);
void start_tray_update_check(Runtime& runtime, Host& host, Supervisor& supervisor,
                             const AccountSettings& settings);

}  // namespace qvn::desktop
