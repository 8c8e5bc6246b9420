#include "qvnimbrel/desktop/setup.hpp"

#include <gtest/gtest.h>

#include "recording_host.hpp"

namespace qvn::desktop {
namespace {

struct Fixture {
  RecordingHost host;
  ShellServices services;
  SetupSteps steps;
  bool proxy = false, pac = false, switch_on = false, connected = false, window = true;

  Fixture() {
    services.rearm_from_flag = [this](Host&) { host.record("rearm"); };
    services.start_supervisor = [this](Host&) { host.record("supervisor"); };
    services.start_update_loop = [this](Host&) { host.record("update_loop"); };
    services.read_protection_flag = [this] {
      host.record("flag");
      return switch_on;
    };
    services.start_status_poll = [this](Host&) { host.record("status_poll"); };
    steps.restore_main_window = [this] {
      host.record("restore");
      return window;
    };
    steps.build_tray = [this]() -> Result<void> {
      host.record("build_tray");
      return ok();
    };
    steps.probe_agent_ports = [this] {
      host.record("probe");
      return std::pair{proxy, pac};
    };
    steps.device_connected = [this] { return connected; };
  }
};

TEST(SetupApp, RunsTheStepsInOrder) {
  Fixture f;
  ASSERT_TRUE(setup_app(f.host, f.services, f.steps).ok());
  EXPECT_EQ(f.host.calls,
            (std::vector<std::string>{"rearm", "supervisor", "update_loop", "restore", "build_tray",
                                      "probe", "flag", "tray:0", "status_poll", "surface:"}));
}

TEST(SetupApp, FirstTrayStateAndSurfacing) {
  struct Case {
    bool proxy, pac, switch_on, connected;
    const char* tray;
    bool surfaced;
  };
  const Case cases[] = {
      {true, true, true, true, "tray:1", false},    {false, true, true, true, "tray:2", false},
      {true, false, true, false, "tray:2", true},   {true, true, false, true, "tray:0", false},
      {false, false, false, false, "tray:0", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.proxy = c.proxy;
    f.pac = c.pac;
    f.switch_on = c.switch_on;
    f.connected = c.connected;
    ASSERT_TRUE(setup_app(f.host, f.services, f.steps).ok());
    const auto& calls = f.host.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.tray), calls.end()) << c.tray;
    EXPECT_EQ(calls.back() == "surface:", c.surfaced);
  }
}

TEST(SetupApp, EmptyServicesAreSkippedAndTheSwitchReadsMissing) {
  Fixture f;
  f.services = ShellServices{};
  f.proxy = f.pac = true;
  ASSERT_TRUE(setup_app(f.host, f.services, f.steps).ok());
  EXPECT_EQ(f.host.calls,
            (std::vector<std::string>{"restore", "build_tray", "probe", "tray:0", "surface:"}));
}

TEST(SetupApp, MissingWindowGoesOnAndTrayFailureStops) {
  Fixture f;
  f.window = false;
  f.steps.build_tray = [&]() -> Result<void> { return Error("no indicator"); };
  auto result = setup_app(f.host, f.services, f.steps);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "no indicator");
  EXPECT_EQ(f.host.calls,
            (std::vector<std::string>{"rearm", "supervisor", "update_loop", "restore"}));
}

}  // namespace
}  // namespace qvn::desktop
