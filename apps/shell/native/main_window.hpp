// The main window: created hidden, hidden (never closed) on a close request, surfaced by
// the tray, a second launch and the logic through Host; its geometry saved and restored.
// Its web view (and with it WebKit's processes) is made when the window is first surfaced,
// so a shell that stays in the tray never pays for one; events sent before then are held
// and handed to the page in order. GUI thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/shell_config.hpp"

namespace qvn::shell {

// What the test hooks report of the window, in physical pixels.
struct WindowReport {
  bool exists = false;
  bool visible = false;
  bool focused = false;
  int x = 0, y = 0;
  int width = 0, height = 0;  // inner size
  int scale = 1;
};

class PageLinks;

class MainWindow {
 public:
  using EventSink = std::function<void(const std::string& name, const Json& payload)>;

  // `page`: what the window's web view, once made, reaches the shell through.
  explicit MainWindow(PageLinks& page) : page_links_(page) {}
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window hidden. `emit` carries "window-visibility" to the page;
  // `on_surface` runs before showing (the services' reset of the interception status).
  void create(const desktop::WindowConfig& config, EventSink emit,
              std::function<void()> on_surface);
  bool exists() const { return window_ != nullptr; }

  void restore_geometry();
  void keep_on_screen();
  void surface(const std::optional<std::string>& section);
  void save_geometry();
  void deliver_event(const std::string& name, const Json& payload, desktop::EventTarget target);
  // The web view showing the page; null until the window is first surfaced.
  GtkWidget* page() const { return view_; }

  std::optional<desktop::MainWindowState> state() const;
  WindowReport report() const;

 private:
  struct HeldEvent {
    std::string name;
    Json payload;
    desktop::EventTarget target;
  };

  // Makes the web view on the first call and hands it the events held until then.
  void ensure_page();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);

  PageLinks& page_links_;
  GtkWindow* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  bool transparent_ = false;
  std::vector<HeldEvent> held_events_;  // sent while there was no web view
  EventSink emit_;
  std::function<void()> on_surface_;
};

}  // namespace qvn::shell
