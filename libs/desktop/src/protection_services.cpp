/*
 * Fills the protection hooks of ShellServices with lambdas that call the protection, supervisor
 * and health functions. Only the status-poll and tray-toggle hooks pass their Host on; the others
 * ignore it.
 */
#include "qvnimbrel/desktop/protection_services.hpp"

#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"

namespace qvn::desktop {

void add_protection_services(ShellServices& services) {
  services.rearm_from_flag = [](Host&) { rearm_from_flag(); };
  services.start_supervisor = [](Host&) { start_supervisor(); };
  // Reads the switch through protection_switch() each time the hook runs, so callers see its
  // current state.
  services.read_protection_flag = [] { return protection_switch().switch_on(); };
  services.start_status_poll = [](Host& host) { start_status_poll(host); };
  services.on_tray_toggle = [](Host& host) { on_tray_toggle(host); };
}

}  // namespace qvn::desktop
