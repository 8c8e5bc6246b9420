#include "qvnimbrel/desktop/setup.hpp"

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/intercept/coverage.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::setup";

}  // namespace

std::pair<bool, bool> probe_agent_ports() {
  auto ports = intercept::probe_agent_ports();
  return std::pair{ports.proxy_listening, ports.pac_serving};
}

bool device_connected() {
  // The managed configuration and config.json only: a device key given only through the
  // environment counts as not connected.
  return config::resolve_shell_config().api_key.has_value();
}

Result<void> setup_app(Host& host, ShellParts& parts) {
  parts.rearm_from_flag();
  parts.start_supervisor();
  parts.start_update_loop();

  if (!parts.restore_main_window()) {
    log::error(kModule,
               "the main window is missing from the application configuration; the UI will "
               "not be reachable on this platform",
               {{"label", "main"}});
  }

  if (auto built = parts.build_tray(); !built) return built.error();

  auto [proxy_listening, pac_serving] = parts.probe_agent_ports();
  const bool switch_on = parts.protection_switch_on();
  host.refresh_tray(health_from_probe(proxy_listening, pac_serving, switch_on));

  parts.start_status_poll();

  // A connected device lives in the tray; where no tray host runs, nothing would show at
  // all, so the window shows instead. A host that comes later gets the tray item all the
  // same (the tray library registers it when the watcher appears).
  if (!parts.device_connected() || !parts.tray_host_present()) {
    host.surface_main_window(std::nullopt);
  }
  return ok();
}

}  // namespace qvn::desktop
