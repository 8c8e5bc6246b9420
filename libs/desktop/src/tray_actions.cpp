#include "qvnimbrel/desktop/tray_actions.hpp"

#include "qvnimbrel/desktop/tray_model.hpp"

namespace qvn::desktop {

void on_tray_menu_event(Host& host, const ShellServices& services, std::string_view id) {
  if (id == kTrayItemOpen) {
    host.surface_main_window(std::nullopt);
  } else if (id == kTrayItemToggle) {
    if (services.on_tray_toggle) services.on_tray_toggle(host);
  } else if (id == kTrayItemUpdates) {
    host.surface_main_window(std::string("settings"));
    if (services.start_tray_update_check) services.start_tray_update_check(host);
  }
}

}  // namespace qvn::desktop
