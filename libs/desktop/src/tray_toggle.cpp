#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::desktop {
namespace {

constexpr std::string_view kLog = "qvnimbrel_shell::tray_toggle";

// What the toggle task and the change it runs share.
struct ChangeRun {
  std::mutex mutex;
  std::optional<Result<void>> outcome;
  std::stop_source finished;  // requested when the change has ended
  std::stop_source abandon;   // requested at the time limit
};

// Runs `action` when the last copy of a task's body is released without the body having
// run: a task that gets no thread is dropped unrun.
class IfNeverRun {
 public:
  explicit IfNeverRun(std::function<void()> action) : action_(std::move(action)) {}
  IfNeverRun(const IfNeverRun&) = delete;
  IfNeverRun& operator=(const IfNeverRun&) = delete;
  ~IfNeverRun() {
    if (!ran_.load()) action_();
  }
  void mark_ran() { ran_.store(true); }

 private:
  std::function<void()> action_;
  std::atomic<bool> ran_{false};
};

}  // namespace

TrayToggle::TrayToggle(ProtectionSwitch& protection, Clock& clock,
                       std::function<std::atomic<bool>*()> in_flight)
    : protection_(protection), clock_(clock), in_flight_(std::move(in_flight)) {}

void TrayToggle::on_toggle(Host& host, const TaskStarter& start) {
  std::atomic<bool>* flag = in_flight_();
  if (flag == nullptr) return;
  bool idle = false;
  if (!flag->compare_exchange_strong(idle, true)) {
    log::debug(kLog, "tray toggle ignored - one is already in flight");
    return;
  }
  // The direction follows the switch, not the health: while protection is on but not working
  // (the proxy stopped, the supervisor retrying or given up), the choice turns it off.
  bool on = protection_.switch_on();
  host.set_toggle_busy(on ? "Disconnecting\u2026" : "Connecting\u2026");
  // Without a thread the task never runs and could never clear the flag: the toggle would
  // stay disabled until the shell restarts. The refusal itself is logged by the starter.
  auto unrun = std::make_shared<IfNeverRun>([this, &host] {
    if (std::atomic<bool>* flag = in_flight_()) flag->store(false);
    host.refresh_tray(protection_.live_health());
  });
  start("tray-toggle", [this, &host, wanted = !on, unrun, start,
                        asked_at = std::chrono::steady_clock::now()](std::stop_token) {
    unrun->mark_ran();
    task(host, wanted, start, asked_at);
  });
}

void TrayToggle::task(Host& host, bool wanted, const TaskStarter& start,
                      std::chrono::steady_clock::time_point asked_at) {
  auto change = protection_.begin_change();
  auto run = std::make_shared<ChangeRun>();
  auto apply = [this, &host, wanted, run, change, asked_at] {
    auto outcome = protection_.apply(host, wanted, run->abandon.get_token(), change, asked_at);
    std::lock_guard lock(run->mutex);
    run->outcome = std::move(outcome);
    run->finished.request_stop();
  };
  // Without a thread of its own the change runs here, without the time limit.
  if (!start("toggle-change", [apply](std::stop_token) { apply(); })) apply();

  clock_.sleep_for(kTrayToggleLimit, run->finished.get_token());
  std::optional<Result<void>> outcome;
  {
    std::lock_guard lock(run->mutex);
    outcome = run->outcome;
  }
  if (!outcome) {
    // Past the limit: the change stops where it stands and no longer counts as in flight.
    run->abandon.request_stop();
    change->release();
  }
  change.reset();

  if (std::atomic<bool>* flag = in_flight_()) flag->store(false);
  Health live = protection_.live_health();
  host.refresh_tray(live);

  if (outcome && outcome->ok()) return;
  if (outcome) {
    const std::string& error = outcome->error().message;
    log::error(kLog, "tray toggle failed", {{"error", error}, {"enabling", wanted}});
    host.surface_main_window(std::nullopt);
    host.show_notification(wanted ? "Couldn't turn protection on" : "Couldn't turn protection off",
                           error);
    return;
  }
  log::error(kLog, "tray toggle timed out; reporting live state",
             {{"enabling", wanted}, {"health", health_log_name(live)}});
  if ((live == Health::on) == wanted) {
    host.show_notification(wanted ? "Protection is on" : "Protection is off",
                           "Setup took longer than usual, but it finished.");
    return;
  }
  host.surface_main_window(std::nullopt);
  host.show_notification("Protection is taking longer than expected",
                         "It may still be finishing \u2014 this window shows the live state.");
}

}  // namespace qvn::desktop
