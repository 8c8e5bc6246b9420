// The only way the shell's logic reaches the GUI. The GTK shell implements it by
// marshalling each call to the GUI thread; qvshell-probe implements it headless by
// printing each call. Every member may be called from any thread; the object lives
// until the process ends.
#pragma once

#include <optional>
#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/health.hpp"

namespace qvn::desktop {

// Where an event goes: the main window's page, or every window's.
enum class EventTarget { main, all };

struct MainWindowState {
  std::string label;  // "main"
  bool focused = false;
  bool visible = false;
};

class Host {
 public:
  virtual ~Host() = default;

  // Shows `health` in the tray (title, status line, toggle item unless a toggle is in
  // flight, icon). Before the tray exists: nothing.
  virtual void refresh_tray(Health health) = 0;
  // Sets the toggle item's text and disables it ("Connecting…", "Disconnecting…").
  virtual void set_toggle_busy(std::string text) = 0;
  // A desktop notification; a failure is logged as a warning, never reported back.
  virtual void show_notification(std::string title, std::string body) = 0;
  // Shows, raises and focuses the main window; with a section, tells the page to show it.
  virtual void surface_main_window(std::optional<std::string> section) = 0;
  // Hands an event with a JSON payload to the page of the main window or of every window.
  virtual void emit(std::string event, Json payload, EventTarget target) = 0;
  // The main window's state; none when there is no main window. Waits for the GUI
  // thread's answer (runs inline on the GUI thread).
  virtual std::optional<MainWindowState> main_window_state() = 0;
  // Opens a URL with the desktop's handler; an error when that cannot be started.
  virtual Result<void> open_url(std::string url) = 0;
  // Leaves the main loop, takes the tray icon off, flushes the log and ends the process
  // with `code`. Does not return.
  virtual void exit_app(int code) = 0;
  // Starts the shell again as a new process and ends this one. Returns only when the new
  // process could not be started, with that error; the shell then keeps running.
  virtual Result<void> restart() = 0;
};

}  // namespace qvn::desktop
