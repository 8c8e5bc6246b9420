// Whether a desktop tray host is there to show the tray item: the StatusNotifier watcher's
// name has an owner on the session bus.
#pragma once

namespace qvn::shell {

// Asks the session bus now (one round trip, bounded). False also when the bus does not
// answer: the caller then shows its window, so the user sees the shell either way.
bool status_notifier_watcher_present();

}  // namespace qvn::shell
