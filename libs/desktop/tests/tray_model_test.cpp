/*
 * Tests the tray menu table and refresh planning. plan_tray_refresh turns a Health value and a
 * no-tool-checked flag into a title, a status, toggle text and an optional icon change, and it
 * keeps the last icon in TrayState. apply_tray_refresh and apply_toggle_busy write those results
 * into a TrayView. The last test checks how on_tray_menu_event routes item ids to host calls.
 */
#include "qvnimbrel/desktop/tray_model.hpp"

#include <gtest/gtest.h>

#include "qvnimbrel/desktop/tray_actions.hpp"
#include "recording_host.hpp"

namespace qvn::desktop {
namespace {

TEST(TrayModel, MenuTable) {
  std::vector<std::string> shown;
  for (const auto& e : tray_menu()) {
    // Each entry is rendered as "id:label", with " (disabled)" appended when it is disabled;
    // separators become "-".
    shown.push_back(e.separator ? "-" : e.id + ":" + e.label + (e.enabled ? "" : " (disabled)"));
  }
  // Only the status line is disabled.
  EXPECT_EQ(shown,
            (std::vector<std::string>{"status:Protection: \u2026 (disabled)", "-",
                                      "toggle:Turn protection on", "-", "open:Open Quorvel",
                                      "updates:Check for updates", "-", "quit:Quit Quorvel"}));
}

TEST(TrayModel, RefreshSequenceSwapsTheIconOncePerChange) {
  struct Step {
    Health health;
    bool no_tool_checked;
    const char* title;
    const char* status;
    const char* toggle;
    // nullopt means this refresh must leave the icon as it is.
    std::optional<TrayIcon> icon_change;
  };
  const Step steps[] = {
      // The first refresh always sets an icon, even Off over the protected start-up icon.
      {Health::off, false, "Quorvel Nimbrel \u2014 Off", "Protection: Off", "Turn protection on",
       TrayIcon::unprotected},
      {Health::on, false, "Quorvel Nimbrel \u2014 Protected", "Protection: On",
       "Turn protection off", TrayIcon::protected_},
      {Health::on, false, "Quorvel Nimbrel \u2014 Protected", "Protection: On",
       "Turn protection off", std::nullopt},
      // On while every AI tool is switched off: the tooltip, the status line and the icon
      // say that nothing is inspected; the toggle text is that of On.
      {Health::on, true, "Quorvel Nimbrel \u2014 On, but no AI tool is checked",
       "Protection: On (no AI tool checked)", "Turn protection off", TrayIcon::unprotected},
      {Health::on, false, "Quorvel Nimbrel \u2014 Protected", "Protection: On",
       "Turn protection off", TrayIcon::protected_},
      {Health::not_working, true, "Quorvel Nimbrel \u2014 Not protecting you",
       "Protection: Not working", "Turn protection off", TrayIcon::unprotected},
      {Health::off, true, "Quorvel Nimbrel \u2014 Off", "Protection: Off", "Turn protection on",
       std::nullopt},
      {Health::on, true, "Quorvel Nimbrel \u2014 On, but no AI tool is checked",
       "Protection: On (no AI tool checked)", "Turn protection off", std::nullopt},
      {Health::on, false, "Quorvel Nimbrel \u2014 Protected", "Protection: On",
       "Turn protection off", TrayIcon::protected_},
  };
  // One state is kept across all steps, so an icon is planned only when it differs from the last
  // one set.
  TrayState state;
  TrayView view;
  for (const auto& step : steps) {
    auto refresh = plan_tray_refresh(state, step.health, step.no_tool_checked);
    EXPECT_EQ(refresh.title, step.title);
    EXPECT_EQ(refresh.status, step.status);
    EXPECT_EQ(refresh.toggle_text, std::optional<std::string>(step.toggle));
    // For example, the third step repeats On after On and must plan no icon.
    EXPECT_EQ(refresh.icon, step.icon_change) << refresh.title;
    apply_tray_refresh(view, refresh);
    // With no toggle in flight, every refresh re-enables the toggle.
    EXPECT_TRUE(view.toggle_enabled);
  }
}

TEST(TrayModel, FirstRefreshOnSetsTheProtectedIconAgain) {
  TrayState state;
  // A fresh state has set no icon yet, so On still plans the protected icon.
  EXPECT_EQ(plan_tray_refresh(state, Health::on, false).icon, TrayIcon::protected_);
}

TEST(TrayModel, InFlightToggleKeepsItsTextAndDisabledState) {
  TrayState state;
  TrayView view;
  apply_tray_refresh(view, plan_tray_refresh(state, Health::off, false));
  state.toggle_in_flight = true;
  apply_toggle_busy(view, kToggleConnecting);
  // While a toggle is in flight, the refresh updates the title, status and icon, but the busy text
  // and disabled state stay.
  apply_tray_refresh(view, plan_tray_refresh(state, Health::on, false));
  EXPECT_EQ(view.title, "Quorvel Nimbrel \u2014 Protected");
  EXPECT_EQ(view.status, "Protection: On");
  EXPECT_EQ(view.toggle_text, "Connecting\u2026");
  EXPECT_FALSE(view.toggle_enabled);
  EXPECT_EQ(view.icon, TrayIcon::protected_);
  state.toggle_in_flight = false;
  // Once the flag is cleared, the next refresh restores the toggle text and enables it.
  apply_tray_refresh(view, plan_tray_refresh(state, Health::on, false));
  EXPECT_EQ(view.toggle_text, "Turn protection off");
  EXPECT_TRUE(view.toggle_enabled);
}

TEST(TrayActions, RoutesEachItemId) {
  struct Case {
    const char* id;
    std::vector<std::string> calls;
  };
  // Ids match exactly: "Open", "quit" and "" record no host call, and "updates" surfaces settings
  // before the update check.
  const Case cases[] = {
      {"open", {"surface:"}}, {"updates", {"surface:settings", "update_check"}},
      {"toggle", {"toggle"}}, {"Open", {}},
      {"quit", {}},           {"", {}},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    RecordingParts parts(host);
    on_tray_menu_event(host, parts, c.id);
    EXPECT_EQ(host.calls, c.calls) << c.id;
  }
}

}  // namespace
}  // namespace qvn::desktop
