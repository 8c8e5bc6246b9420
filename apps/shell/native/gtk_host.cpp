#include "gtk_host.hpp"

#include <unistd.h>

#include "gui_thread.hpp"
#include "main_window.hpp"
#include "notifier.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/desktop/identity.hpp"
#include "qvnimbrel/desktop/restart.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/shell_log.hpp"
#include "qvnimbrel/update/install.hpp"
#include "tray.hpp"

namespace qvn::shell {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::app";

bool openable_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (text::ascii_lower(url.substr(0, scheme.size())) == scheme) return true;
  }
  return false;
}

// A synchronous call to the bus daemon about the application's name.
bool call_bus_daemon(GDBusConnection* bus, const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  return reply != nullptr;
}

}  // namespace

void GtkHost::configure(GApplication* app, std::vector<std::string> arguments,
                        std::string executable) {
  app_ = app;
  arguments_ = std::move(arguments);
  executable_ = std::move(executable);
}

void GtkHost::refresh_tray(desktop::Health health) {
  // Read on the caller's thread (the health poll's, mostly): one stat while tools.json is
  // unchanged.
  const bool no_tool_checked =
      health == desktop::Health::on && desktop::monitored_tool_count(monitored_tools_) == 0;
  gui_post([this, health, no_tool_checked] { tray_.refresh(health, no_tool_checked); });
}

void GtkHost::set_toggle_busy(std::string text) {
  gui_post([this, text = std::move(text)] { tray_.set_toggle_busy(text); });
}

void GtkHost::show_notification(std::string title, std::string body) {
  notifier_.queue(std::move(title), std::move(body));
}

void GtkHost::surface_main_window(std::optional<std::string> section) {
  gui_post([this, section = std::move(section)] { window_.surface(section); });
}

void GtkHost::emit(std::string event, Json payload, desktop::EventTarget target) {
  {
    std::lock_guard lock(events_mutex_);
    if (recording_) events_.emplace_back(event, payload);
  }
  // The shell has one window, so every window is the main one; the page still hears
  // whether an event was aimed at it or at every window.
  gui_post([this, event = std::move(event), payload = std::move(payload), target] {
    window_.deliver_event(event, payload, target);
  });
}

std::optional<desktop::MainWindowState> GtkHost::main_window_state() {
  return gui_query<std::optional<desktop::MainWindowState>>([this] { return window_.state(); });
}

Result<void> GtkHost::open_url(std::string url) {
  if (!openable_url(url)) return Error("only web, mail and telephone addresses are opened");
  DetachedSpec spec;
  spec.process.argv = {"xdg-open", url};
  spec.process.env = current_environment();
  auto started = spawn_detached(spec);
  if (!started) return started.error();
  // xdg-open is this process's child: reap it, or each opened link leaves a zombie.
  [[maybe_unused]] bool reaped = reap_in_background(*started);
  return ok();
}

void GtkHost::exit_app(int code) {
  gui_post([this, code] { end_process(code); });
  // Off the GUI thread the caller waits here for the end of the process.
  if (!desktop::on_gui_thread()) {
    for (;;) pause();
  }
}

void GtkHost::end_process(int code) {
  update::remove_unfinished_download();
  tray_.remove();
  if (app_) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
  }
  runtime_.request_stop();
  desktop::flush_logs(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

Result<void> GtkHost::restart() {
  return gui_query<Result<void>>([this] { return restart_on_gui_thread(); });
}

Result<void> GtkHost::restart_on_gui_thread() {
  auto argv = desktop::restart_argv(current_environment(), executable_, arguments_);
  tray_.remove();
  desktop::flush_logs(std::chrono::seconds(2));
  GDBusConnection* bus = app_ ? g_application_get_dbus_connection(app_) : nullptr;
  const std::string name(desktop::kAppId);
  // Without the release, the new shell could find this one still registered, hand its
  // launch over and exit, leaving no shell at all.
  if (bus) call_bus_daemon(bus, "ReleaseName", g_variant_new("(s)", name.c_str()));

  DetachedSpec spec;
  spec.process.argv = argv;
  spec.process.env = current_environment();
  spec.new_session = true;
  auto started = spawn_detached(spec);
  if (started) {
    log::info(kModule, "restarting", {{"program", text::utf8_lossy(argv.front())}});
    end_process(0);
  }
  const std::string error = started.error().message;
  log::error(kModule, "could not restart the shell",
             {{"program", text::utf8_lossy(argv.front())}, {"error", text::utf8_lossy(error)}});
  // Take the name and the tray back and go on.
  if (bus) call_bus_daemon(bus, "RequestName", g_variant_new("(su)", name.c_str(), 4u));
  tray_.show_again();
  return started.error();
}

void GtkHost::record_events() {
  std::lock_guard lock(events_mutex_);
  recording_ = true;
}

std::vector<std::pair<std::string, Json>> GtkHost::recorded_events() {
  std::lock_guard lock(events_mutex_);
  return events_;
}

}  // namespace qvn::shell
