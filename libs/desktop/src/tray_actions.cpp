/*
 * Sends each tray menu id to its action; any other id, quit included, does nothing here.
 */
#include "qvnimbrel/desktop/tray_actions.hpp"

#include "qvnimbrel/desktop/tray_model.hpp"

namespace qvn::desktop {

void on_tray_menu_event(Host& host, ShellParts& parts, std::string_view id) {
  if (id == kTrayItemOpen) {
    host.surface_main_window(std::nullopt);
  } else if (id == kTrayItemToggle) {
    parts.toggle_protection();
  } else if (id == kTrayItemUpdates) {
    host.surface_main_window(std::string("settings"));
    parts.start_tray_update_check();
  }
}

}  // namespace qvn::desktop
