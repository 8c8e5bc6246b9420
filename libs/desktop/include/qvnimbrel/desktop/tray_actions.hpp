// What the tray menu's items do. Runs on the GUI thread.
#pragma once

#include <string_view>

#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/setup.hpp"

namespace qvn::desktop {

// By the item id, exactly: "open" surfaces the main window; "toggle" toggles protection;
// "updates" surfaces the window on "settings" and then starts one tray update check;
// anything else does nothing. The quit item is the shell's own.
void on_tray_menu_event(Host& host, ShellParts& parts, std::string_view id);

}  // namespace qvn::desktop
