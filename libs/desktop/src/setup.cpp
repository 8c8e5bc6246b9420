#include "qvnimbrel/desktop/setup.hpp"

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/desktop/settings.hpp"
#include "qvnimbrel/intercept/coverage.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::setup";

}  // namespace

SetupSteps default_setup_steps() {
  SetupSteps steps;
  steps.probe_agent_ports = [] {
    auto ports = intercept::probe_agent_ports();
    return std::pair{ports.proxy_listening, ports.pac_serving};
  };
  steps.device_connected = [] { return shell_settings().api_key.has_value(); };
  return steps;
}

Result<void> setup_app(Host& host, const ShellServices& services, const SetupSteps& steps) {
  if (services.rearm_from_flag) services.rearm_from_flag(host);
  if (services.start_supervisor) services.start_supervisor(host);
  if (services.start_update_loop) services.start_update_loop(host);

  if (!steps.restore_main_window || !steps.restore_main_window()) {
    log::error(kModule,
               "the main window is missing from the application configuration; the UI will "
               "not be reachable on this platform",
               {{"label", "main"}});
  }

  if (steps.build_tray) {
    auto built = steps.build_tray();
    if (!built) return built.error();
  }

  auto [proxy_listening, pac_serving] =
      steps.probe_agent_ports ? steps.probe_agent_ports() : std::pair{false, false};
  const bool switch_on = services.read_protection_flag ? services.read_protection_flag() : false;
  host.refresh_tray(health_from_probe(proxy_listening, pac_serving, switch_on));

  if (services.start_status_poll) services.start_status_poll(host);

  const bool connected = steps.device_connected ? steps.device_connected() : false;
  if (!connected) host.surface_main_window(std::nullopt);
  return ok();
}

}  // namespace qvn::desktop
