// Whether a desktop tray host is there to show the tray item: the StatusNotifier watcher's
// name has an owner on the session bus, and that watcher has a host (a panel) behind it.
#pragma once

namespace qvn::shell {

// Asks the session bus now (two round trips, each bounded). False when no watcher owns the
// name, when the watcher says no host is registered, or when the bus does not answer the
// owner question: the caller then shows its window, so the user sees the shell either way.
// A watcher that cannot tell whether it has a host counts as having one.
bool status_notifier_watcher_present();

}  // namespace qvn::shell
