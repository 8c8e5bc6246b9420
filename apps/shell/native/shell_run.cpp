#include "shell_run.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/desktop/identity.hpp"

namespace qvn::shell {
namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::app";

bool set_up = false;

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer) {
  if (!g_application_command_line_get_is_remote(command_line) && !set_up) {
    set_up = true;
    g_application_hold(app);
  }
  return 0;
}

}  // namespace

void run(int argc, char** argv, const ShellOptions& options) {
  qvn::init_console();
  log::init("info,qvnimbrel=debug");
  // A plain GApplication gives the single instance on the session bus without opening
  // the display, so a second launch never touches it and a missing display is ours to
  // report.
  const std::string app_id(desktop::kAppId);
  GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    log::error(kModule, "the shell failed to start", {{"error", error->message}});
    g_error_free(error);
    _exit(1);
  }
  if (!g_application_get_is_remote(app)) {
    if (!gtk_init_check(&argc, &argv)) {
      const char* name = gdk_get_display_arg_name();
      std::string text = name && *name ? std::string("cannot open display: ") + name
                                       : std::string("cannot open display");
      log::error(kModule, "the shell failed to start", {{"error", text}});
      _exit(1);
    }
    if (options.install_test_hooks) options.install_test_hooks();
  }
  int status = g_application_run(app, argc, argv);
  std::fflush(stdout);
  _exit(status);
}

}  // namespace qvn::shell
