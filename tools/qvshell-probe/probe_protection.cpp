// The protection steps of `qvshell-probe script`: {"tray":"toggle"} chooses the tray's
// toggle item, {"start":"background"} does what the shell's start-up does for protection
// (re-arm, supervisor, first tray state, health poll).
//
// {"start":"background","speed":N} runs the supervisor and the health poll N times as fast
// (the supervisor is the probe's parts' own, so the status snapshot reads its state; the poll
// is one of its own), and announces every pause of either loop before it starts as a line
// {"sleep":"supervisor"|"health","ms":M}, M being the pause the loop asked for. A test
// then waits for the passes it needs to see instead of for the loops' real time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "probe.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "script_session.hpp"

namespace qvn::shell_probe {
namespace {

int tray_step(ScriptSession& session, const Json& step, std::size_t seq) {
  const Json* choice = json_member(step, "tray");
  if (choice == nullptr || *choice != "toggle") {
    return usage_error("line " + std::to_string(seq) + R"(: {"tray":"toggle"})");
  }
  // The toggle's tasks count as work that {"wait":true} and the end of input wait for.
  desktop::Runtime& runtime = session.parts().runtime;
  desktop::TaskStarter starter = [&session, &runtime](std::string name,
                                                      std::function<void(std::stop_token)> body) {
    return runtime.start_task(std::move(name), [body = std::move(body),
                                                done = session.begin_work()](std::stop_token stop) {
      body(stop);
      done();
    });
  };
  session.tray_toggle().on_toggle(session.host(), starter);
  return 0;
}

// The runtime's clock with its sleeps `speed` times shorter, each announced first.
class PacedClock final : public desktop::Clock {
 public:
  PacedClock(ScriptSession& session, std::string loop, std::uint32_t speed)
      : session_(session),
        real_(session.parts().runtime.clock()),
        loop_(std::move(loop)),
        speed_(speed) {}
  std::chrono::system_clock::time_point now() override { return real_.now(); }
  std::chrono::steady_clock::time_point steady_now() override { return real_.steady_now(); }
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    session_.print(Json{{"sleep", loop_}, {"ms", ms}});
    return real_.sleep_for(duration / speed_, std::move(stop));
  }

 private:
  ScriptSession& session_;
  desktop::Clock& real_;
  std::string loop_;
  std::uint32_t speed_;
};

void start_paced_loops(ScriptSession& session, std::uint32_t speed) {
  desktop::Runtime& runtime = session.parts().runtime;
  auto supervisor_clock = std::make_shared<PacedClock>(session, "supervisor", speed);
  // The probe's own supervisor, whose state the status snapshot reads, on the paced clock.
  desktop::Supervisor& supervisor = session.parts().supervisor;
  runtime.start_task("supervisor", [&supervisor, supervisor_clock](std::stop_token stop) {
    if (!supervisor_clock->sleep_for(desktop::kSupervisorFirstPause, stop)) return;
    while (supervisor_clock->sleep_for(supervisor.pass(stop), stop)) {
    }
  });
  auto poll_clock = std::make_shared<PacedClock>(session, "health", speed);
  auto poll = std::make_shared<desktop::HealthPoll>(session.parts().protection, *poll_clock);
  runtime.start_task("health-poll", [poll, poll_clock, &session](std::stop_token stop) {
    poll->run(session.host(), stop);
  });
}

int start_step(ScriptSession& session, const Json& step, std::size_t seq) {
  const std::string usage =
      "line " + std::to_string(seq) + R"(: {"start":"background"[,"speed":N (1 to 100)]})";
  const Json* what = json_member(step, "start");
  if (what == nullptr || *what != "background") return usage_error(usage);
  std::uint32_t speed = 1;
  if (const Json* given = json_member(step, "speed")) {
    if (!given->is_number_unsigned() || *given < 1 || *given > 100) return usage_error(usage);
    speed = given->get<std::uint32_t>();
  }
  ProbeParts& parts = session.parts();
  desktop::rearm_from_flag(parts.protection, parts.runtime.task_starter());
  if (speed == 1) desktop::start_supervisor(parts.supervisor, parts.runtime.task_starter());
  session.host().refresh_tray(parts.protection.live_health());
  if (speed == 1) {
    auto poll = std::make_shared<desktop::HealthPoll>(parts.protection, parts.runtime.clock());
    parts.runtime.start_task(
        "health-poll", [poll, &session](std::stop_token stop) { poll->run(session.host(), stop); });
  } else {
    start_paced_loops(session, speed);
  }
  return 0;
}

const ScriptStep kTrayStep("tray", tray_step);
const ScriptStep kStartStep("start", start_step);

}  // namespace
}  // namespace qvn::shell_probe
