/*
 * Turns protection health into tray texts and an icon, and plans refreshes that leave some parts
 * alone. plan_tray_refresh works out the changes and apply_tray_refresh writes them to the view.
 * apply_toggle_busy disables the toggle, and the next refresh that carries toggle text enables it
 * again.
 */
#include "qvnimbrel/desktop/tray_model.hpp"

namespace qvn::desktop {

std::string_view tray_icon_name(TrayIcon icon) {
  return icon == TrayIcon::protected_ ? "qvnimbrel-protected" : "qvnimbrel-unprotected";
}

// Built once on first call. Entries whose first field is true have an empty id and label, and only
// the status entry has false as its last field.
const std::vector<TrayMenuEntry>& tray_menu() {
  static const std::vector<TrayMenuEntry> menu = {
      {false, std::string(kTrayItemStatus), "Protection: \u2026", false},
      {true, "", "", true},
      {false, std::string(kTrayItemToggle), "Turn protection on", true},
      {true, "", "", true},
      {false, std::string(kTrayItemOpen), "Open Quorvel", true},
      {false, std::string(kTrayItemUpdates), "Check for updates", true},
      {true, "", "", true},
      {false, std::string(kTrayItemQuit), "Quit Quorvel", true},
  };
  return menu;
}

TrayTexts tray_texts(Health health, bool no_tool_checked) {
  switch (health) {
    case Health::on:
      if (no_tool_checked) {
        // The filled shield would look protected at a glance while nothing is inspected.
        return {"Quorvel Nimbrel \u2014 On, but no AI tool is checked",
                "Protection: On (no AI tool checked)", "Turn protection off",
                TrayIcon::unprotected};
      }
      return {"Quorvel Nimbrel \u2014 Protected", "Protection: On", "Turn protection off",
              TrayIcon::protected_};
    case Health::not_working:
      // Not working is the switch on: the user can always turn it off.
      return {"Quorvel Nimbrel \u2014 Not protecting you", "Protection: Not working",
              "Turn protection off", TrayIcon::unprotected};
    case Health::off:
      break;
  }
  return {"Quorvel Nimbrel \u2014 Off", "Protection: Off", "Turn protection on",
          TrayIcon::unprotected};
}

TrayRefresh plan_tray_refresh(TrayState& state, Health health, bool no_tool_checked) {
  TrayTexts texts = tray_texts(health, no_tool_checked);
  TrayRefresh refresh;
  refresh.title = texts.title;
  refresh.status = texts.status;
  // While a toggle runs, the busy text set by apply_toggle_busy stays in place.
  if (!state.toggle_in_flight.load()) refresh.toggle_text = std::string(texts.toggle);
  const std::uint8_t shown = texts.icon == TrayIcon::protected_ ? 1 : 0;
  // The exchange stores the new value and returns the old one, so the icon is sent only on a
  // change: old 0, now protected, gives 0 != 1 and the icon is set; a second protected refresh
  // returns 1 and leaves it unset.
  if (state.last_shown_protected.exchange(shown) != shown) refresh.icon = texts.icon;
  return refresh;
}

void apply_tray_refresh(TrayView& view, const TrayRefresh& refresh) {
  view.title = refresh.title;
  view.status = refresh.status;
  if (refresh.toggle_text) {
    view.toggle_text = *refresh.toggle_text;
    view.toggle_enabled = true;
  }
  if (refresh.icon) view.icon = *refresh.icon;
}

void apply_toggle_busy(TrayView& view, std::string_view text) {
  view.toggle_text = text;
  view.toggle_enabled = false;
}

}  // namespace qvn::desktop
