// The protection steps of `qvshell-probe script`: {"tray":"toggle"} chooses the tray's
// toggle item, {"start":"background"} does what the shell's start-up does for protection
// (re-arm, supervisor, first tray state, health poll).
#include <memory>

#include "probe.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/desktop/tray_model.hpp"
#include "script_session.hpp"

namespace qvn::shell_probe {
namespace {

// The tray a script toggles: registered on first use, as the shell's tray build does.
void ensure_tray_state() {
  if (!desktop::tray_state()) desktop::install_tray_state(std::make_shared<desktop::TrayState>());
}

int tray_step(ScriptSession& session, const Json& step, std::size_t seq) {
  const Json* choice = json_member(step, "tray");
  if (choice == nullptr || *choice != "toggle") {
    return usage_error("line " + std::to_string(seq) + R"(: {"tray":"toggle"})");
  }
  ensure_tray_state();
  // The toggle's task counts as work that {"wait":true} and the end of input wait for.
  desktop::TaskStarter starter = [&session](std::string name,
                                            std::function<void(std::stop_token)> body) {
    desktop::start_task(std::move(name), [body = std::move(body),
                                          done = session.begin_work()](std::stop_token stop) {
      body(stop);
      done();
    });
  };
  desktop::tray_toggle().on_toggle(session.host(), starter);
  return 0;
}

int start_step(ScriptSession& session, const Json& step, std::size_t seq) {
  const Json* what = json_member(step, "start");
  if (what == nullptr || *what != "background") {
    return usage_error("line " + std::to_string(seq) + R"(: {"start":"background"})");
  }
  ensure_tray_state();
  desktop::rearm_from_flag();
  desktop::start_supervisor();
  session.host().refresh_tray(desktop::protection_switch().live_health());
  desktop::start_status_poll(session.host());
  return 0;
}

const ScriptStep kTrayStep("tray", tray_step);
const ScriptStep kStartStep("start", start_step);

}  // namespace
}  // namespace qvn::shell_probe
