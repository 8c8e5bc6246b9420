#include "shell_run.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "gui_thread.hpp"
#include "notifier.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/desktop/account.hpp"
#include "qvnimbrel/desktop/fatal.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/identity.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/setup.hpp"
#include "qvnimbrel/desktop/shell_config.hpp"
#include "qvnimbrel/desktop/shell_log.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/desktop/tray_actions.hpp"
#include "qvnimbrel/update/install.hpp"
#include "tray_watcher.hpp"

namespace qvn::shell {
namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::app";
constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// What the application's signal handlers reach.
struct Running {
  Shell& shell;
  const ShellOptions& options;
};

void build_config(void* config) {
  *static_cast<desktop::ShellConfig*>(config) = desktop::build_shell_config();
}

void on_second_instance(Shell& shell) {
  log::info(kModule, "second instance attempted; surfacing the UI");
  shell.host.surface_main_window(std::nullopt);
}

void set_up_primary(Shell& shell, const ShellOptions& options) {
  GtkHost& host = shell.host;
  desktop::ProtectionSwitch& protection = shell.protection;
  shell.window.create(
      shell.config.main_window,
      [&host](const std::string& name, const Json& payload) {
        host.emit(name, payload, desktop::EventTarget::main);
      },
      [&protection] { protection.intercept_status().reset(); });

  auto result = desktop::setup_app(host, shell);
  if (!result) desktop::fatal("Failed to setup app: " + result.error().message);
  if (options.start_test_hooks) options.start_test_hooks(shell);
}

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer data) {
  auto& running = *static_cast<Running*>(data);
  Shell& shell = running.shell;
  if (g_application_command_line_get_is_remote(command_line)) {
    on_second_instance(shell);
    return 0;
  }
  if (!shell.set_up) {
    shell.set_up = true;
    // The shell lives on in the tray with no window shown.
    g_application_hold(app);
    set_up_primary(shell, running.options);
  }
  return 0;
}

// A start that cannot go on: the reason in the log and, so that whoever started the shell
// from a terminal sees it too, in one line on standard error.
[[noreturn]] void fail_start(const std::string& reason) {
  const std::string text = text::utf8_lossy(reason);
  log::error(kModule, "the shell failed to start", {{"error", text}});
  remove_tray_icon();
  desktop::flush_logs(std::chrono::seconds(2));
  write_all(STDERR_FILENO, "qvnimbrel-shell: the shell failed to start: " + text + "\n");
  _exit(1);
}

std::string read_executable_path() {
  auto exe = own_executable();
  return exe ? exe->string() : std::string();
}

}  // namespace

void Shell::rearm_from_flag() {
  desktop::rearm_from_flag(protection, runtime.task_starter());
}

void Shell::start_supervisor() {
  desktop::start_supervisor(supervisor, runtime.task_starter());
}

void Shell::start_update_loop() {
  desktop::start_update_loop(runtime, host, supervisor, account);
}

bool Shell::protection_switch_on() {
  return protection.switch_on();
}

void Shell::start_status_poll() {
  desktop::start_status_poll(health_poll, host, runtime.task_starter());
}

bool Shell::restore_main_window() {
  if (!window.exists()) return false;
  window.restore_geometry();
  return true;
}

Result<void> Shell::build_tray() {
  return tray.build([this](std::string_view id) {
    if (id == desktop::kTrayItemQuit) {
      host.exit_app(0);
      return;
    }
    desktop::on_tray_menu_event(host, *this, id);
  });
}

std::pair<bool, bool> Shell::probe_agent_ports() {
  return desktop::probe_agent_ports();
}

bool Shell::device_connected() {
  return desktop::device_connected();
}

bool Shell::tray_host_present() {
  return status_notifier_watcher_present();
}

void Shell::toggle_protection() {
  toggle.on_toggle(host, runtime.task_starter());
}

void Shell::start_tray_update_check() {
  desktop::start_tray_update_check(runtime, host, supervisor, account);
}

void run(int argc, char** argv, const ShellOptions& options) {
  qvn::init_console();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Read before anything starts: --version and --help touch no file, bus or display.
  switch (const CommandLine command = read_command_line(arguments); command.action) {
    case CommandLine::Action::version:
      write_all(STDOUT_FILENO, version_text());
      _exit(0);
    case CommandLine::Action::help:
      write_all(STDOUT_FILENO, usage_text());
      _exit(0);
    case CommandLine::Action::usage_error:
      write_all(STDERR_FILENO,
                "error: unexpected argument '" + command.unknown + "' found\n\n" + usage_text());
      _exit(2);
    case CommandLine::Action::start:
      break;
  }
  // Before anything else: an update replaces only the file this run started from, and a
  // download that SIGTERM, SIGINT or SIGHUP cuts short leaves no partial file beside it.
  update::remember_started_appimage();
  update::remove_unfinished_download_on_signals();
  // The real clock holds nothing; the logging and the shell's runtime both tell time by it.
  desktop::SystemClock clock;
  auto log_guard = desktop::init_logging(clock);
  // Lives until the process ends: run() never returns, it ends the process with _exit.
  Shell shell(clock);
  Running running{shell, options};

  const std::string app_id(desktop::kAppId);
  // GApplication (not GtkApplication, whose start-up opens the display and exits when it
  // cannot) gives the single instance on the session bus: a second launch hands its
  // command line over without touching the display, and a missing display is ours to
  // report.
  GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &running);

  if (auto built = desktop::run_with_stack(kConfigStackBytes, build_config, &shell.config);
      !built) {
    desktop::fatal("unable to create thread with 8MiB stack: " + built.error().message);
  }

  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    std::string text = error ? error->message : "registration failed";
    if (error) g_error_free(error);
    fail_start(text);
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
    fail_start(text);
  }
  if (!g_application_get_is_remote(app)) {
    if (!gtk_init_check(&argc, &argv)) {
      const char* name = gdk_get_display_arg_name();
      if (name == nullptr) name = std::getenv("DISPLAY");
      std::string text = name && *name ? std::string("cannot open display: ") + name
                                       : std::string("cannot open display");
      fail_start(text);
    }
    desktop::mark_gui_thread();
    shell.runtime.set_gui_dispatcher(gui_post);
    shell.notifier.start();
    shell.host.configure(app, std::move(arguments), read_executable_path());
    if (options.record_events) shell.host.record_events();
  }
  int status = g_application_run(app, argc, argv);
  desktop::flush_logs(std::chrono::seconds(2));
  std::fflush(stdout);
  _exit(status);
}

}  // namespace qvn::shell
