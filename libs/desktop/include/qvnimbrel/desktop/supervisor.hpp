// Keeping protection on: re-arming at launch from the switch file, and the supervisor that
// restarts a proxy that stopped while protection is on, backing off between attempts and
// giving up after five failed restarts in a row.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::desktop {

struct SupervisorState {
  enum class Kind : std::uint8_t { quiet, retrying, gave_up };
  Kind kind = Kind::quiet;
  // retrying: the number of the restart attempt running or next.
  std::uint32_t attempt = 0;
  // The last failure text (retrying: empty before the first failure); gave_up: with the
  // count of failed restarts in a row.
  std::string error;
  std::uint32_t attempts = 0;

  static SupervisorState quiet() { return {}; }
  static SupervisorState retrying(std::uint32_t attempt, std::string last_error = {}) {
    return {Kind::retrying, attempt, std::move(last_error), 0};
  }
  static SupervisorState gave_up(std::string error, std::uint32_t attempts) {
    return {Kind::gave_up, 0, std::move(error), attempts};
  }
  bool operator==(const SupervisorState&) const = default;
};

// "quiet", "retrying", "gave_up".
std::string_view supervisor_state_text(const SupervisorState& state);

// The user's explanation of a given-up supervisor, none otherwise: "the inspection proxy
// could not be restarted after {attempts} attempts, so Quorvel has stopped trying — check
// whether another program is using port {port} ({detail})", the detail being the whole
// first line of the failure, trimmed (what it says about the desktop setting comes last).
std::optional<std::string> restart_give_up_message(const SupervisorState& state,
                                                   std::uint16_t proxy_port);
// With this user's proxy port.
std::optional<std::string> restart_give_up_message(const SupervisorState& state);

// The same for a supervisor that is still retrying after a failed restart, none before the
// first failure and in every other state: "the inspection proxy could not be restarted, so
// Quorvel keeps trying — check whether another program is using port {port} ({detail})".
std::optional<std::string> restart_retry_message(const SupervisorState& state,
                                                 std::uint16_t proxy_port);

inline constexpr std::uint32_t kMaxRestartFailures = 5;
inline constexpr std::chrono::seconds kSupervisorFirstPause{10};

// What a pass sees, gathered in this order: the switch, the proxy port, the count of
// changes in flight.
struct SupervisorInputs {
  bool switch_on = false;
  bool proxy_listening = false;
  std::uint64_t changes_in_flight = 0;
};

enum class SupervisorDecision : std::uint8_t { quiet, restart, given_up };

SupervisorDecision supervisor_decision(const SupervisorInputs& inputs,
                                       std::uint32_t restart_failures);
// 10 s with no failures, else min(10 × 2^min(failures, 8), 120) s.
std::chrono::seconds supervisor_pause(std::uint32_t restart_failures);

class Supervisor {
 public:
  Supervisor(ProtectionSwitch& protection, Clock& clock);

  // The first pause, then passes for as long as `stop` is not requested.
  void run(std::stop_token stop);
  // One pass; returns the pause before the next.
  std::chrono::seconds pass(std::stop_token stop);

  SupervisorState state();
  std::uint32_t restart_count() const { return restarts_.load(); }
  std::uint32_t restart_failures() const { return failures_; }

 private:
  void store(SupervisorState state);
  void quiet();
  void restart(std::stop_token stop);
  void clear_unserved_setting();
  void clear_again(std::stop_token stop);

  ProtectionSwitch& protection_;
  Clock& clock_;
  std::mutex state_mutex_;
  SupervisorState state_;
  std::atomic<std::uint32_t> restarts_{0};
  // Touched only by the supervisor's own task.
  std::uint32_t failures_ = 0;
  std::optional<std::string> last_error_;
  // Set when giving up left a setting to turn off that could not be turned off yet.
  bool clearing_pending_ = false;
  bool clear_failure_told_ = false;
};

// Starts `supervisor`'s loop as the task "supervisor"; returns at once.
void start_supervisor(Supervisor& supervisor, const TaskStarter& start);

// Starts a re-arm when the switch file reads On and logs what it found otherwise.
// `start` runs the re-arm task (the shell's is its runtime's task runner).
void rearm_from_flag(ProtectionSwitch& protection, const TaskStarter& start);
// The re-arm task's body: `start --yes` inside the lane with the count raised.
void rearm_on_launch(ProtectionSwitch& protection, std::stop_token stop);

}  // namespace qvn::desktop
