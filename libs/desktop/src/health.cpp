#include "qvnimbrel/desktop/health.hpp"

namespace qvn::desktop {

std::string_view health_log_name(Health health) {
  switch (health) {
    case Health::Off:
      return "Off";
    case Health::On:
      return "Protected";
    case Health::NotWorking:
      return "Degraded";
  }
  return "Off";
}

std::optional<Health> health_from_number(std::int64_t number) {
  switch (number) {
    case 0:
      return Health::Off;
    case 1:
      return Health::On;
    case 2:
      return Health::NotWorking;
    default:
      return std::nullopt;
  }
}

Health health_from_probe(bool proxy_listening, bool pac_serving, bool switch_on) {
  if (!switch_on) return Health::Off;
  return proxy_listening && pac_serving ? Health::On : Health::NotWorking;
}

}  // namespace qvn::desktop
