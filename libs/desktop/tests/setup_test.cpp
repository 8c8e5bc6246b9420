/*
 * Tests setup_app against RecordingParts: the order of its steps, the first tray health chosen
 * from the agent's proxy and PAC ports and the protection switch, when the main window is
 * surfaced, and that a failed tray build stops setup while a missing window does not. Each case
 * builds a fresh Fixture, so calls starts empty.
 */
#include "qvnimbrel/desktop/setup.hpp"

#include <gtest/gtest.h>

#include "recording_host.hpp"

namespace qvn::desktop {
namespace {

struct Fixture {
  RecordingHost host;
  // parts keeps a reference to host, so host has to be declared, and built, first.
  RecordingParts parts{host};
};

TEST(SetupApp, RunsTheStepsInOrder) {
  Fixture f;
  ASSERT_TRUE(setup_app(f.host, f.parts).ok());
  // With every default the first health is tray:0, and surfacing comes last because no device is
  // connected.
  EXPECT_EQ(f.host.calls,
            (std::vector<std::string>{"rearm", "supervisor", "update_loop", "restore", "build_tray",
                                      "probe", "flag", "tray:0", "status_poll", "surface:"}));
}

TEST(SetupApp, FirstTrayStateAndSurfacing) {
  struct Case {
    bool proxy, pac, switch_on, connected;
    const char* tray;
    bool surfaced;
    bool tray_host = true;
  };
  // From these rows: tray:1 needs proxy, PAC and the switch on; the switch on with either port
  // down gives tray:2; the switch off gives tray:0 whatever the ports. The window surfaces when no
  // device is connected or when there is no tray host.
  const Case cases[] = {
      {true, true, true, true, "tray:1", false},
      {false, true, true, true, "tray:2", false},
      {true, false, true, false, "tray:2", true},
      {true, true, false, true, "tray:0", false},
      {false, false, false, false, "tray:0", true},
      // No tray host to show the item: the window shows also for a connected device.
      {true, true, true, true, "tray:1", true, false},
      {false, false, false, false, "tray:0", true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.parts.proxy = c.proxy;
    f.parts.pac = c.pac;
    f.parts.switch_on = c.switch_on;
    f.parts.connected = c.connected;
    f.parts.tray_host = c.tray_host;
    ASSERT_TRUE(setup_app(f.host, f.parts).ok());
    const auto& calls = f.host.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.tray), calls.end()) << c.tray;
    // When the window surfaces, that is the last call setup makes.
    EXPECT_EQ(calls.back() == "surface:", c.surfaced);
  }
}

TEST(SetupApp, MissingWindowGoesOnAndTrayFailureStops) {
  Fixture f;
  f.parts.window = false;
  f.parts.tray_error = "no indicator";
  auto result = setup_app(f.host, f.parts);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "no indicator");
  // Setup stops right after build_tray; restore returning false did not stop it.
  EXPECT_EQ(f.host.calls, (std::vector<std::string>{"rearm", "supervisor", "update_loop", "restore",
                                                    "build_tray"}));
}

}  // namespace
}  // namespace qvn::desktop
