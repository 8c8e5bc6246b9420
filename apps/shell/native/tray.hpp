// The tray icon: an Ayatana AppIndicator with the shell's menu. GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/tray_model.hpp"

namespace qvn::shell {

class Tray {
 public:
  using ItemHandler = std::function<void(std::string_view id)>;

  // `state` is shared with the toggle's tasks and outlives the tray.
  explicit Tray(desktop::TrayState& state) : state_(state) {}
  // The menu's items and the panic hook point at this object.
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  // Writes the icons, builds the menu and shows the indicator.
  Result<void> build(ItemHandler on_item);
  bool built() const;
  // Applies a refresh, deciding now (in-flight flag, icon swap). `no_tool_checked`: no AI
  // tool is monitored (the texts of On say so).
  void refresh(desktop::Health health, bool no_tool_checked);
  // Sets the toggle item's text and disables it.
  void set_toggle_busy(std::string_view text);
  // Takes the icon off the desktop (passive); again: nothing.
  void remove();
  // Shows it again after a restart that could not start the new shell.
  void show_again();
  desktop::TrayView view() const;

 private:
  struct Parts;
  desktop::TrayState& state_;
  std::shared_ptr<Parts> parts_;
};

// The panic hook's and the exits' removal of the icon of the tray built last, if any (GUI
// thread only).
void remove_tray_icon();

}  // namespace qvn::shell
