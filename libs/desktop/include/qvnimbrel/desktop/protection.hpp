// The protection switch: turning protection on and off by running the agent program,
// the switch file `protection.json` that remembers the choice, the count of changes in
// flight, the lane that lets one change run at a time, and the `protection_status` reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/agent_runner.hpp"
#include "qvnimbrel/desktop/autostart.hpp"
#include "qvnimbrel/desktop/file_watch.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"
#include "qvnimbrel/intercept/leftover_setting.hpp"

namespace qvn::desktop {

// What the switch file says.
struct ProtectionFlag {
  enum class Kind : std::uint8_t { on, off, missing, unreadable };
  Kind kind = Kind::missing;
  std::string why;  // unreadable only: the reason, for the logs

  bool is_on() const { return kind == Kind::on; }
};

inline constexpr std::string_view kNoEnabledField = "no boolean `enabled` field";

// The switch file's bytes as read: a leading byte-order mark skipped, one JSON value
// (nested at most 128 deep) whose "enabled" must be a boolean. A parse error's text ends
// with " at line {line} column {column}".
ProtectionFlag parse_protection_flag(std::string_view bytes);
ProtectionFlag read_protection_flag(const std::filesystem::path& path);
// protection.json of the state directory.
ProtectionFlag read_protection_flag();

// Writes exactly {"enabled":true} or {"enabled":false} atomically; creates a missing state
// directory with mode 0700. Failures are logged, never returned.
void persist_protection_flag(bool enabled, const std::filesystem::path& path);
void persist_protection_flag(bool enabled);

// True when `exe`'s directory is ".../target/debug" or ".../target/release", or when its
// directory or that directory's parent holds a regular CMakeCache.txt owned by this user.
// No other folder counts, so a cache someone left in /tmp or a home folder changes nothing.
bool running_from_build_tree(const std::filesystem::path& exe);
// The same for the running executable; false when its path cannot be read.
bool running_from_build_tree();

// One raise of the count of changes in flight, lowered exactly once: by release() from
// whichever thread comes first, or by the destructor.
class ChangeInFlight {
 public:
  explicit ChangeInFlight(std::atomic<std::uint64_t>& counter);
  ~ChangeInFlight();
  ChangeInFlight(const ChangeInFlight&) = delete;
  ChangeInFlight& operator=(const ChangeInFlight&) = delete;
  void release();

 private:
  std::atomic<std::uint64_t>& counter_;
  std::atomic<bool> released_{false};
};

// A mutex whose waiters get it in the order they asked. A waiter whose stop token is
// requested leaves the queue without the lane.
class ProtectionLane {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class ProtectionLane;
    explicit Held(ProtectionLane* lane) : lane_(lane) {}
    ProtectionLane* lane_;
  };

  // The lane, or none when `stop` is requested before the lane is handed over (also when
  // it was requested before the call, with the lane free).
  std::optional<Held> acquire(std::stop_token stop);
  // Waiters in the queue, the holder excluded.
  std::size_t waiting();

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::uint64_t> queue_;
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
};

// The body of `protection_status`, keys in this order.
struct ProtectionStatus {
  bool enabled = false;
  bool running = false;
  bool configured = false;
  bool managed_enrolment = false;
  bool starts_at_login = false;
};
Json protection_status_json(const ProtectionStatus& status);

// The last state a change applied in this process.
enum class DesiredState : std::uint8_t { unknown, on, off };

// Whether the resolved settings hold a device key and an enrolment token.
struct DeviceSettings {
  bool configured = false;
  bool managed_enrolment = false;
};
// From the managed configuration and config.json only; the environment has no say.
DeviceSettings read_device_settings();

// What a switch depends on; a null pointer is the real one, owned by the switch.
struct ProtectionSeams {
  PortProbes* probes = nullptr;
  AgentRunner* runner = nullptr;
  Autostart* autostart = nullptr;
  // The interception status that every change empties.
  InterceptStatusCache* intercept_status = nullptr;
  std::function<bool()> from_build_tree = [] { return running_from_build_tree(); };
  std::function<DeviceSettings()> device_settings = read_device_settings;
  // Turns off a desktop proxy setting left naming this user's PAC address while no PAC server
  // of this user serves it; true when it did, false when there was nothing to turn off. The
  // supervisor calls it when it gives up, and again at each later check until it holds.
  std::function<Result<bool>()> clear_unserved_setting = [] {
    return intercept::clear_unserved_pac_setting();
  };
};

// When a protection change was asked for: changes are ordered by it, not by when their
// threads reach the switch.
using RequestTime = std::chrono::steady_clock::time_point;

// How long after a change an overtaken agent may still undo it: the longer bound of a run.
inline constexpr std::chrono::seconds kSettleBound{90};

class ProtectionSwitch {
 public:
  // The real runner's drains and the real interception check run as tasks of `runtime`,
  // which outlives the switch.
  explicit ProtectionSwitch(Runtime& runtime, ProtectionSeams seams = {});
  ~ProtectionSwitch();
  ProtectionSwitch(const ProtectionSwitch&) = delete;
  ProtectionSwitch& operator=(const ProtectionSwitch&) = delete;

  // The count of protection changes in flight (the supervisor and the health poll stand
  // aside while it is not 0).
  std::atomic<std::uint64_t>& transitions_in_flight() { return in_flight_; }
  std::shared_ptr<ChangeInFlight> begin_change();
  ProtectionLane& lane() { return lane_; }

  // Requested as soon as a protection change is asked for after this call: a restart of the
  // supervisor's gives way to it instead of holding the lane until its agent ends.
  std::stop_token next_change();

  DesiredState desired() const { return desired_.load(); }
  // The switch counts as on when the file reads On and no change of this process turned
  // protection off since (a failed write of "off" is not undone by the supervisor).
  bool counts_as_on(const ProtectionFlag& flag) const;
  bool switch_on();
  // Probes both ports, then reads the switch; with the last interception check's result (no
  // check is run), the health protection_health gives.
  Health live_health();

  // Runs the agent to reach `enabled` inside the lane; on success records the choice,
  // adjusts autostart and refreshes the tray. The error is the failure text, unchanged.
  //
  // The last request wins. A request asked before the newest one answers at once, as a
  // success that changed nothing; a newer request supersedes every waiting one the same
  // way, and overtakes the one running: its agent run ends (the agent is never killed)
  // and it answers as a success too, leaving the switch file, autostart and the tray to
  // the newer change. When the newer change is done while an overtaken agent still works,
  // the switch watches until that agent has ended (at most kSettleBound) and applies the
  // last choice again should the machine no longer be in it.
  Result<void> apply(Host& host, bool enabled, std::stop_token stop);
  // The same with a count raise that the caller owns (the tray toggle releases it at its
  // time limit) and the time of the request.
  Result<void> apply(Host& host, bool enabled, std::stop_token stop,
                     std::shared_ptr<ChangeInFlight> change,
                     RequestTime asked_at = std::chrono::steady_clock::now());

  ProtectionStatus collect_status(Host& host);

  PortProbes& probes() { return *seams_.probes; }
  AgentRunner& runner() { return *seams_.runner; }
  // The cached interception status: emptied by every run of the agent program for a
  // change, a re-arm or a restart.
  InterceptStatusCache& intercept_status() { return *seams_.intercept_status; }
  Result<bool> clear_unserved_setting() { return seams_.clear_unserved_setting(); }

 private:
  struct Request {
    RequestTime asked_at;
    std::stop_source overtaken;  // requested when a newer request comes
  };

  void adjust_autostart(bool enabled);
  Result<void> change(Host& host, bool enabled, std::stop_token stop,
                      const std::shared_ptr<Request>& request);
  void settle_later(Host& host);
  void settle(Host& host, std::stop_token stop);

  RealPortProbes real_probes_;
  RealAgentRunner real_runner_;
  LoginAutostart real_autostart_;
  // What the real interception check reads; the real cache asks it before it hands out a
  // stored result.
  FileWatch real_inputs_;
  InterceptStatusCache real_intercept_status_;
  ProtectionSeams seams_;
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<DesiredState> desired_{DesiredState::unknown};
  ProtectionLane lane_;

  std::mutex asked_mutex_;
  std::stop_source asked_;  // requested and replaced by every request

  std::mutex requests_mutex_;
  std::optional<RequestTime> newest_;
  std::vector<std::shared_ptr<Request>> active_;

  std::mutex settle_mutex_;
  std::atomic<bool> settling_{false};
  std::jthread settler_;  // last member: joined before the others go
};

}  // namespace qvn::desktop
