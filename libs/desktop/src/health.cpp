/*
 * Maps protection health to log names and numbers, derives it from probe results, and folds in the
 * interception check once both agent ports answer.
 */
#include "qvnimbrel/desktop/health.hpp"

namespace qvn::desktop {

std::string_view health_log_name(Health health) {
  switch (health) {
    case Health::off:
      return "Off";
    case Health::on:
      return "Protected";
    case Health::not_working:
      return "Degraded";
  }
  return "Off";
}

std::optional<Health> health_from_number(std::int64_t number) {
  switch (number) {
    case 0:
      return Health::off;
    case 1:
      return Health::on;
    case 2:
      return Health::not_working;
    default:
      return std::nullopt;
  }
}

Health health_from_probe(bool proxy_listening, bool pac_serving, bool switch_on) {
  // The switch decides first: when it is off, the health is off whatever the ports say.
  if (!switch_on) return Health::off;
  return proxy_listening && pac_serving ? Health::on : Health::not_working;
}

Health protection_health(bool switch_on, const intercept::AgentPortsProbe& ports,
                         const intercept::Coverage& checked) {
  const Health probed = health_from_probe(ports.proxy_listening, ports.pac_serving, switch_on);
  if (probed != Health::on) return probed;
  // When the check saw neither port answering, as with a default Coverage, it is not used and the
  // probe alone decides.
  if (!checked.proxy_listening && !checked.pac_serving) return Health::on;
  // The check's own port readings are replaced with the ports just probed, so
  // interception_in_place judges the ports as they are now.
  intercept::Coverage now = checked;
  now.proxy_listening = ports.proxy_listening;
  now.pac_serving = ports.pac_serving;
  return intercept::interception_in_place(now) ? Health::on : Health::not_working;
}

}  // namespace qvn::desktop
