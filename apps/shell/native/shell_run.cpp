#include "shell_run.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "gtk_host.hpp"
#include "gui_thread.hpp"
#include "main_window.hpp"
#include "notifier.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/desktop/fatal.hpp"
#include "qvnimbrel/desktop/identity.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/setup.hpp"
#include "qvnimbrel/desktop/shell_config.hpp"
#include "qvnimbrel/desktop/shell_log.hpp"
#include "qvnimbrel/desktop/tray_actions.hpp"
#include "shell_services.hpp"
#include "tray.hpp"

namespace qvn::shell {
namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::app";
constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

struct StartState {
  desktop::ShellConfig config;
  const ShellOptions* options = nullptr;
  bool set_up = false;
};

StartState& start_state() {
  static StartState state;
  return state;
}

void build_config(void*) {
  start_state().config = desktop::build_shell_config();
}

void on_second_instance() {
  log::info(kModule, "second instance attempted; surfacing the UI");
  GtkHost::instance().surface_main_window(std::nullopt);
}

void set_up_primary() {
  StartState& state = start_state();
  GtkHost& host = GtkHost::instance();
  MainWindow::instance().create(
      state.config.main_window,
      [&host](const std::string& name, const Json& payload) {
        host.emit(name, payload, desktop::EventTarget::main);
      },
      [&host] {
        if (host.services().reset_intercept_status) host.services().reset_intercept_status();
      });

  desktop::SetupSteps steps = desktop::default_setup_steps();
  steps.restore_main_window = [] {
    MainWindow& window = MainWindow::instance();
    if (!window.exists()) return false;
    window.restore_geometry();
    return true;
  };
  steps.build_tray = [&host] {
    return Tray::instance().build([&host](std::string_view id) {
      if (id == desktop::kTrayItemQuit) {
        host.exit_app(0);
        return;
      }
      desktop::on_tray_menu_event(host, host.services(), id);
    });
  };
  auto result = desktop::setup_app(host, host.services(), steps);
  if (!result) desktop::fatal("Failed to setup app: " + result.error().message);
  if (state.options->start_test_hooks) state.options->start_test_hooks();
}

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer) {
  StartState& state = start_state();
  if (g_application_command_line_get_is_remote(command_line)) {
    on_second_instance();
    return 0;
  }
  if (!state.set_up) {
    state.set_up = true;
    // The shell lives on in the tray with no window shown.
    g_application_hold(app);
    set_up_primary();
  }
  return 0;
}

std::string read_executable_path() {
  auto exe = own_executable();
  return exe ? exe->string() : std::string();
}

}  // namespace

void run(int argc, char** argv, const ShellOptions& options) {
  qvn::init_console();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto log_guard = desktop::init_logging();
  StartState& state = start_state();
  state.options = &options;

  const std::string app_id(desktop::kAppId);
  // GApplication (not GtkApplication, whose start-up opens the display and exits when it
  // cannot) gives the single instance on the session bus: a second launch hands its
  // command line over without touching the display, and a missing display is ours to
  // report.
  GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);

  if (auto built = desktop::run_with_stack(kConfigStackBytes, build_config, nullptr); !built) {
    desktop::fatal("unable to create thread with 8MiB stack: " + built.error().message);
  }

  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    log::error(kModule, "the shell failed to start",
               {{"error", text::utf8_lossy(error ? error->message : "registration failed")}});
    if (error) g_error_free(error);
    desktop::flush_logs(std::chrono::seconds(2));
    _exit(1);
  }
  // Without a session bus GApplication registers as a lone instance: a second launch would
  // then run beside this one, each re-arming protection and supervising the agent, and
  // neither would have a tray or notifications. The bus cannot be initialised: no start.
  if (g_application_get_dbus_connection(app) == nullptr) {
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    std::string text = "cannot connect to the session bus";
    if (bus_error != nullptr) text += std::string(": ") + bus_error->message;
    if (bus_error != nullptr) g_error_free(bus_error);
    if (bus != nullptr) g_object_unref(bus);
    log::error(kModule, "the shell failed to start", {{"error", text::utf8_lossy(text)}});
    desktop::flush_logs(std::chrono::seconds(2));
    _exit(1);
  }
  if (!g_application_get_is_remote(app)) {
    if (!gtk_init_check(&argc, &argv)) {
      const char* name = gdk_get_display_arg_name();
      if (name == nullptr) name = std::getenv("DISPLAY");
      std::string text = name && *name ? std::string("cannot open display: ") + name
                                       : std::string("cannot open display");
      log::error(kModule, "the shell failed to start", {{"error", text::utf8_lossy(text)}});
      remove_tray_icon();
      desktop::flush_logs(std::chrono::seconds(2));
      _exit(1);
    }
    desktop::mark_gui_thread();
    desktop::set_gui_dispatcher(gui_post);
    start_notifier();
    GtkHost::instance().configure(app, std::move(arguments), read_executable_path(),
                                  make_shell_services());
    if (options.record_events) GtkHost::instance().record_events();
  }
  int status = g_application_run(app, argc, argv);
  desktop::flush_logs(std::chrono::seconds(2));
  std::fflush(stdout);
  _exit(status);
}

}  // namespace qvn::shell
