/*
 * Checks how health states map to numbers and log names, and how health is derived, first from two
 * port probes and the switch, then with a stored interception check added.
 */
#include "qvnimbrel/desktop/health.hpp"

#include <gtest/gtest.h>

namespace qvn::desktop {
namespace {

// Only 0, 1 and 2 map to a state; anything else, negatives included, yields nullopt.
TEST(Health, NumbersAndLogNames) {
  EXPECT_EQ(health_from_number(0), Health::off);
  EXPECT_EQ(health_from_number(1), Health::on);
  EXPECT_EQ(health_from_number(2), Health::not_working);
  EXPECT_EQ(health_from_number(3), std::nullopt);
  EXPECT_EQ(health_from_number(-1), std::nullopt);
  EXPECT_EQ(health_log_name(Health::off), "Off");
  EXPECT_EQ(health_log_name(Health::on), "Protected");
  EXPECT_EQ(health_log_name(Health::not_working), "Degraded");
}

// With the switch off the result is off whatever the ports show; with it on, both ports must
// answer for on, and either one silent gives not_working.
TEST(Health, FromProbe) {
  struct Case {
    bool proxy, pac, on;
    Health want;
  };
  const Case cases[] = {
      {true, true, true, Health::on},           {false, true, true, Health::not_working},
      {true, false, true, Health::not_working}, {false, false, true, Health::not_working},
      {true, true, false, Health::off},         {false, false, false, Health::off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(health_from_probe(c.proxy, c.pac, c.on), c.want) << c.proxy << c.pac << c.on;
  }
}

// The tray's health and the window's "protected" decide from the same facts.
TEST(Health, OnOnlyWhileInterceptionIsInPlace) {
  auto coverage = [](bool ca, std::vector<intercept::ServiceCoverage> services, bool ports) {
    intercept::Coverage c;
    c.ca_trusted = ca;
    c.services = std::move(services);
    c.proxy_listening = c.pac_serving = ports;
    return c;
  };
  // Both ports answering, shared by most cases so that the stored check alone decides.
  const intercept::AgentPortsProbe up{true, true};
  struct Case {
    const char* what;
    bool switch_on;
    intercept::AgentPortsProbe ports;
    intercept::Coverage checked;
    Health want;
  };
  // With the switch on and ports up, on needs a trusted CA and at least one reported service,
  // every one of them covered; one uncovered service out of two is enough for not_working.
  const Case cases[] = {
      {"in place", true, up, coverage(true, {{"gnome", true}}, true), Health::on},
      {"off", false, up, coverage(true, {{"gnome", true}}, true), Health::off},
      {"proxy down now",
       true,
       {false, true},
       coverage(true, {{"gnome", true}}, true),
       Health::not_working},
      {"no service reported", true, up, coverage(true, {}, true), Health::not_working},
      {"CA deleted by hand", true, up, coverage(false, {{"gnome", true}}, true),
       Health::not_working},
      {"setting elsewhere", true, up, coverage(true, {{"gnome", false}}, true),
       Health::not_working},
      {"one of two", true, up, coverage(true, {{"gnome", false}, {"env", true}}, true),
       Health::not_working},
      // Checked while the proxy was down, which the live ports now overrule.
      {"PAC seen down", true, up,
       [&] {
         // Live ports that answer now overrule a stored check that saw the PAC server down, so
         // this case is on.
         auto c = coverage(true, {{"gnome", true}}, true);
         c.pac_serving = false;
         return c;
       }(),
       Health::on},
      // Nothing stored yet, or a check from before this agent started.
      {"before the agent", true, up, coverage(false, {}, false), Health::on},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protection_health(c.switch_on, c.ports, c.checked), c.want) << c.what;
  }
}

}  // namespace
}  // namespace qvn::desktop
