// The shell's Host: every call is carried to the GUI thread; queries wait for the
// answer (inline on the GUI thread).
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/monitored_tools.hpp"
#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::shell {

class Notifier;
class Tray;
class MainWindow;

class GtkHost final : public desktop::Host {
 public:
  // The runtime whose stop the exits request, the notifier that shows notifications, and
  // the tray and the window it carries calls to; all outlive the host.
  GtkHost(desktop::Runtime& runtime, Notifier& notifier, Tray& tray, MainWindow& window)
      : runtime_(runtime), notifier_(notifier), tray_(tray), window_(window) {}
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  void refresh_tray(desktop::Health health) override;
  void set_toggle_busy(std::string text) override;
  void show_notification(std::string title, std::string body) override;
  void surface_main_window(std::optional<std::string> section) override;
  void emit(std::string event, Json payload, desktop::EventTarget target) override;
  std::optional<desktop::MainWindowState> main_window_state() override;
  Result<void> open_url(std::string url) override;
  void exit_app(int code) override;
  Result<void> restart() override;

  // Set once at start.
  void configure(GApplication* app, std::vector<std::string> arguments, std::string executable);

  // The test hooks' record of every event handed to emit.
  void record_events();
  std::vector<std::pair<std::string, Json>> recorded_events();

 private:
  [[noreturn]] void end_process(int code);
  Result<void> restart_on_gui_thread();

  desktop::Runtime& runtime_;
  Notifier& notifier_;
  Tray& tray_;
  MainWindow& window_;
  desktop::MonitoredTools monitored_tools_;  // what the tray's texts of On ask
  GApplication* app_ = nullptr;
  std::vector<std::string> arguments_;
  std::string executable_;
  std::mutex events_mutex_;
  bool recording_ = false;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace qvn::shell
