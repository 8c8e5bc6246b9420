#include "qvnimbrel/desktop/supervisor.hpp"

#include <algorithm>
#include <limits>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"

namespace qvn::desktop {
namespace {

constexpr std::string_view kLog = "qvnimbrel_shell::supervisor";

// The first line of a failure, trimmed: shown whole, since the agent ends it with what it did
// to the desktop proxy setting.
std::string failure_detail(std::string_view error) {
  if (auto newline = error.find('\n'); newline != std::string_view::npos) {
    error = error.substr(0, newline);
    if (!error.empty() && error.back() == '\r') error.remove_suffix(1);
  }
  return std::string(text::trim(error));
}

// What the user can look at, with the failure that made the supervisor say so.
std::string port_hint(std::uint16_t proxy_port, std::string_view error) {
  return "check whether another program is using port " + std::to_string(proxy_port) + " (" +
         failure_detail(error) + ")";
}

}  // namespace

std::string_view supervisor_state_text(const SupervisorState& state) {
  switch (state.kind) {
    case SupervisorState::Kind::quiet:
      return "quiet";
    case SupervisorState::Kind::retrying:
      return "retrying";
    case SupervisorState::Kind::gave_up:
      return "gave_up";
  }
  return "quiet";
}

std::optional<std::string> restart_give_up_message(const SupervisorState& state,
                                                   std::uint16_t proxy_port) {
  if (state.kind != SupervisorState::Kind::gave_up) return std::nullopt;
  return "the inspection proxy could not be restarted after " + std::to_string(state.attempts) +
         " attempts, so Quorvel has stopped trying \u2014 " + port_hint(proxy_port, state.error);
}

std::optional<std::string> restart_retry_message(const SupervisorState& state,
                                                 std::uint16_t proxy_port) {
  if (state.kind != SupervisorState::Kind::retrying || state.error.empty()) return std::nullopt;
  return "the inspection proxy could not be restarted, so Quorvel keeps trying \u2014 " +
         port_hint(proxy_port, state.error);
}

std::optional<std::string> restart_give_up_message(const SupervisorState& state) {
  return restart_give_up_message(state, config::agent_ports(config::current_uid()).proxy);
}

SupervisorDecision supervisor_decision(const SupervisorInputs& inputs,
                                       std::uint32_t restart_failures) {
  if (inputs.changes_in_flight != 0 || !inputs.switch_on || inputs.proxy_listening) {
    return SupervisorDecision::quiet;
  }
  return restart_failures < kMaxRestartFailures ? SupervisorDecision::restart
                                                : SupervisorDecision::given_up;
}

std::chrono::seconds supervisor_pause(std::uint32_t restart_failures) {
  if (restart_failures == 0) return std::chrono::seconds(10);
  std::uint64_t factor = std::uint64_t(1) << std::min<std::uint32_t>(restart_failures, 8);
  return std::chrono::seconds(std::min<std::uint64_t>(10 * factor, 120));
}

Supervisor::Supervisor(ProtectionSwitch& protection, Clock& clock)
    : protection_(protection), clock_(clock) {}

void Supervisor::run(std::stop_token stop) {
  if (!clock_.sleep_for(kSupervisorFirstPause, stop)) return;
  for (;;) {
    auto pause = pass(stop);
    if (!clock_.sleep_for(pause, stop)) return;
  }
}

std::chrono::seconds Supervisor::pass(std::stop_token stop) {
  SupervisorInputs inputs;
  inputs.switch_on = protection_.switch_on();
  inputs.proxy_listening = protection_.probes().proxy_listening();
  inputs.changes_in_flight = protection_.transitions_in_flight().load();
  switch (supervisor_decision(inputs, failures_)) {
    case SupervisorDecision::quiet:
      quiet();
      break;
    case SupervisorDecision::restart:
      restart(stop);
      break;
    case SupervisorDecision::given_up:
      store(SupervisorState::gave_up(last_error_.value_or(""), failures_));
      if (clearing_pending_) clear_again(stop);
      break;
  }
  return supervisor_pause(failures_);
}

void Supervisor::quiet() {
  failures_ = 0;
  last_error_.reset();
  clearing_pending_ = false;
  clear_failure_told_ = false;
  store(SupervisorState::quiet());
}

void Supervisor::restart(std::stop_token stop) {
  // The last failure stays known while the next attempt runs.
  store(SupervisorState::retrying(failures_ + 1, last_error_.value_or("")));
  log::warn(kLog, "proxy is not running but protection is enabled \u2014 restarting it",
            {{"attempt", failures_ + 1}});
  // A change asked for from now on (the user turning protection off while this restart
  // runs, say) need not wait for the restart's agent: the restart gives way and is no failure.
  // One asked for before is in flight by the check under the lane.
  const std::stop_token change_asked = protection_.next_change();
  auto held = protection_.lane().acquire(stop);
  if (!held) return;
  // A change may have begun or ended while the supervisor waited for the lane.
  if (protection_.transitions_in_flight().load() != 0 || !protection_.switch_on() ||
      protection_.probes().proxy_listening()) {
    quiet();
    return;
  }
  std::stop_source run_stop;
  std::stop_callback on_stop(stop, [&run_stop] { run_stop.request_stop(); });
  std::stop_callback on_change(change_asked, [&run_stop] { run_stop.request_stop(); });
  auto outcome = protection_.runner().run(agent_command(true), run_stop.get_token());
  protection_.intercept_status().reset();
  if (outcome) {
    std::uint32_t revivals = restarts_.fetch_add(1) + 1;
    log::info(kLog, "proxy restarted by the supervisor", {{"revivals", revivals}});
    quiet();
    return;
  }
  if (stop.stop_requested()) return;
  if (change_asked.stop_requested()) {
    log::info(kLog, "restart gave way to a protection change");
    return;
  }
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  const std::string& error = outcome.error().message;
  if (failures_ < kMaxRestartFailures) {
    log::warn(kLog, "restart failed", {{"error", error}, {"attempt", failures_}});
  } else {
    log::error(kLog,
               "giving up restarting the proxy \u2014 THIS MACHINE IS NOT PROTECTED; the popover "
               "shows why and offers Retry",
               {{"error", error}, {"attempts", failures_}});
    if (failures_ == kMaxRestartFailures) {
      clearing_pending_ = true;
      clear_unserved_setting();
    }
  }
  last_error_ = error;
  store(failures_ < kMaxRestartFailures ? SupervisorState::retrying(failures_ + 1, error)
                                        : SupervisorState::gave_up(error, failures_));
}

// A given-up pass tries again to turn the setting off, inside the lane so that no change of
// the user's is setting it meanwhile.
void Supervisor::clear_again(std::stop_token stop) {
  auto held = protection_.lane().acquire(stop);
  if (!held) return;
  if (protection_.transitions_in_flight().load() != 0 || !protection_.switch_on() ||
      protection_.probes().proxy_listening()) {
    return;  // the next pass is a quiet one
  }
  clear_unserved_setting();
}

// With no proxy of this user's running, a desktop setting that still names this user's PAC
// address leads the browsers to whoever binds that port next: it is turned off (the CA stays
// trusted, as after `stop`), and the log says so. A turn-off that fails is tried again at each
// given-up pass until the setting no longer names that address; the failure is logged once.
void Supervisor::clear_unserved_setting() {
  const Result<bool> cleared = protection_.clear_unserved_setting();
  if (!cleared) {
    if (!clear_failure_told_) {
      log::error(kLog,
                 "the desktop proxy setting names this user's PAC address, which no agent of "
                 "this user serves, and turning it off failed; the supervisor tries again at "
                 "each check",
                 {{"error", cleared.error().message}});
      clear_failure_told_ = true;
    } else {
      log::debug(kLog, "turning off the desktop proxy setting failed again",
                 {{"error", cleared.error().message}});
    }
    return;
  }
  clearing_pending_ = false;
  if (*cleared) {
    log::warn(kLog,
              "the desktop proxy setting, which named this user's PAC address while no agent of "
              "this user served it, was turned off (CA trust left in place)");
  } else if (clear_failure_told_) {
    log::info(kLog,
              "the desktop proxy setting no longer names this user's PAC address while no agent "
              "of this user serves it; nothing left to turn off");
  }
  clear_failure_told_ = false;
}

void Supervisor::store(SupervisorState state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

SupervisorState Supervisor::state() {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void start_supervisor(Supervisor& supervisor, const TaskStarter& start) {
  start("supervisor", [&supervisor](std::stop_token stop) { supervisor.run(stop); });
}

void rearm_from_flag(ProtectionSwitch& protection, const TaskStarter& start) {
  auto flag = read_protection_flag();
  std::string path = text::utf8_lossy(config::protection_path().string());
  switch (flag.kind) {
    case ProtectionFlag::Kind::on:
      log::info(kLog, "re-arming protection from persisted flag...");
      start("rearm", [&protection](std::stop_token stop) { rearm_on_launch(protection, stop); });
      return;
    case ProtectionFlag::Kind::off:
      log::info(kLog, "not re-arming: protection was off", {{"path", path}});
      return;
    case ProtectionFlag::Kind::missing:
      log::info(kLog,
                "not re-arming: no persisted protection flag (normal on a machine where "
                "protection has never been turned on from the app)",
                {{"path", path}});
      return;
    case ProtectionFlag::Kind::unreadable:
      log::error(kLog,
                 "not re-arming: the protection flag file exists but cannot be read - "
                 "protection will NOT come back after a reboot until this is fixed",
                 {{"path", path}, {"why", flag.why}});
      return;
  }
}

void rearm_on_launch(ProtectionSwitch& protection, std::stop_token stop) {
  auto change = protection.begin_change();
  auto held = protection.lane().acquire(stop);
  if (!held) return;
  // A turn-off that took the lane first must not be undone by a re-arm queued behind it.
  if (!protection.switch_on()) {
    log::info(kLog, "not re-arming: protection was turned off meanwhile");
    return;
  }
  auto outcome = protection.runner().run(agent_command(true), stop);
  protection.intercept_status().reset();
  if (outcome) {
    log::info(kLog, "re-armed protection from persisted flag");
  } else {
    log::warn(kLog, "could not re-arm protection on launch", {{"error", outcome.error().message}});
  }
}

}  // namespace qvn::desktop
