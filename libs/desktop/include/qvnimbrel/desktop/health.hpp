// The protection health state the tray shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn::desktop {

// The numbers are those the tray and the test hooks use.
enum class Health : std::uint8_t { Off = 0, On = 1, NotWorking = 2 };

// The names used in log fields: "Off", "Protected", "Degraded".
std::string_view health_log_name(Health health);

// 0, 1 or 2; anything else is none.
std::optional<Health> health_from_number(std::int64_t number);

// On when the switch reads On and both ports answered, Not working when the switch reads
// On and a port did not answer, Off when the switch does not read On.
Health health_from_probe(bool proxy_listening, bool pac_serving, bool switch_on);

}  // namespace qvn::desktop
