// What the tray shows and when it changes, without a tray: the menu, the texts of each
// health state, the icon swap and the toggle-in-flight rule. The GTK shell applies the
// decisions to the real indicator on the GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/desktop/health.hpp"

namespace qvn::desktop {

// Menu item ids, matched by the tray's menu handler.
inline constexpr std::string_view kTrayItemStatus = "status";
inline constexpr std::string_view kTrayItemToggle = "toggle";
inline constexpr std::string_view kTrayItemOpen = "open";
inline constexpr std::string_view kTrayItemUpdates = "updates";
inline constexpr std::string_view kTrayItemQuit = "quit";

// The title before the first refresh, and the toggle texts while a change is under way.
inline constexpr std::string_view kTrayTitle = "Quorvel Nimbrel";
inline constexpr std::string_view kToggleConnecting = "Connecting\u2026";
inline constexpr std::string_view kToggleDisconnecting = "Disconnecting\u2026";

enum class TrayIcon : std::uint8_t { unprotected = 0, protected_ = 1 };

// The file names the icons are written under (without ".png", the indicator's icon names).
std::string_view tray_icon_name(TrayIcon icon);

struct TrayMenuEntry {
  bool separator = false;
  std::string id;
  std::string label;
  bool enabled = true;
};

// The menu as built, top to bottom: status (disabled), separator, toggle, separator,
// open, updates, separator, quit.
const std::vector<TrayMenuEntry>& tray_menu();

// The texts of one health state. `no_tool_checked`: tools.json leaves every AI tool
// unmonitored, so protection that is On inspects nothing; the tooltip and the status line say
// so and the icon is the unprotected one (the toggle text stays that of On). The toggle turns
// protection off in every state but Off, since Not working is the switch on too.
struct TrayTexts {
  std::string_view title;
  std::string_view status;
  std::string_view toggle;
  TrayIcon icon;
};
TrayTexts tray_texts(Health health, bool no_tool_checked);

// The state the tray shares with the toggle's tasks; owned by the shell, which hands it to
// its tray and its toggle.
struct TrayState {
  // 0 unprotected shown, 1 protected shown, 255 nothing shown yet.
  std::atomic<std::uint8_t> last_shown_protected{255};
  // True from an accepted tray toggle until its task ends; while true, refreshes leave the
  // toggle item alone.
  std::atomic<bool> toggle_in_flight{false};
};

// What one refresh changes. Decided on the GUI thread when the refresh is applied.
struct TrayRefresh {
  std::string title;
  std::string status;
  // Set unless a toggle is in flight: the toggle's text, and the item enabled.
  std::optional<std::string> toggle_text;
  // Set only when the icon changes (always on the first refresh).
  std::optional<TrayIcon> icon;
};
TrayRefresh plan_tray_refresh(TrayState& state, Health health, bool no_tool_checked);

// Everything the tray shows, as the test hooks report it.
struct TrayView {
  std::string title{kTrayTitle};
  std::string status{"Protection: \u2026"};
  std::string toggle_text{"Turn protection on"};
  bool toggle_enabled = true;
  TrayIcon icon = TrayIcon::protected_;
};
// Applies a refresh or a busy toggle to a view.
void apply_tray_refresh(TrayView& view, const TrayRefresh& refresh);
void apply_toggle_busy(TrayView& view, std::string_view text);

}  // namespace qvn::desktop
