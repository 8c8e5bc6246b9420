#include "qvnimbrel/desktop/health.hpp"

#include "qvnimbrel/desktop/intercept_status.hpp"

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
  if (!switch_on) return Health::off;
  return proxy_listening && pac_serving ? Health::on : Health::not_working;
}

Health routed_health(Health probed, const intercept::Coverage& coverage) {
  return probed == Health::on && no_service_routed(coverage) ? Health::not_working : probed;
}

}  // namespace qvn::desktop
