// The protection switch: turning protection on and off by running the agent program,
// the switch file `protection.json` that remembers the choice, the count of changes in
// flight, the lane that lets one change run at a time, and the `protection_status` reply.
#pragma once

#include <atomic>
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

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/agent_runner.hpp"
#include "qvnimbrel/desktop/autostart.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/host.hpp"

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

// What a switch depends on; the defaults are this process's real ones.
struct ProtectionSeams {
  PortProbes* probes = &real_port_probes();
  AgentRunner* runner = &real_agent_runner();
  Autostart* autostart = &login_autostart();
  std::function<bool()> from_build_tree = [] { return running_from_build_tree(); };
  std::function<DeviceSettings()> device_settings = read_device_settings;
};

class ProtectionSwitch {
 public:
  explicit ProtectionSwitch(ProtectionSeams seams = {});

  // The count of protection changes in flight (the supervisor and the health poll stand
  // aside while it is not 0).
  std::atomic<std::uint64_t>& transitions_in_flight() { return in_flight_; }
  std::shared_ptr<ChangeInFlight> begin_change();
  ProtectionLane& lane() { return lane_; }

  DesiredState desired() const { return desired_.load(); }
  // The switch counts as on when the file reads On and no change of this process turned
  // protection off since (a failed write of "off" is not undone by the supervisor).
  bool counts_as_on(const ProtectionFlag& flag) const;
  bool switch_on();
  // Probes both ports, then reads the switch.
  Health live_health();

  // Runs the agent to reach `enabled` inside the lane; on success records the choice,
  // adjusts autostart and refreshes the tray. The error is the failure text, unchanged.
  Result<void> apply(Host& host, bool enabled, std::stop_token stop);
  // The same with a count raise that the caller owns (the tray toggle releases it at its
  // time limit).
  Result<void> apply(Host& host, bool enabled, std::stop_token stop,
                     std::shared_ptr<ChangeInFlight> change);

  ProtectionStatus collect_status(Host& host);

  PortProbes& probes() { return *seams_.probes; }
  AgentRunner& runner() { return *seams_.runner; }

 private:
  void adjust_autostart(bool enabled);

  ProtectionSeams seams_;
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<DesiredState> desired_{DesiredState::unknown};
  ProtectionLane lane_;
};

// The process's switch.
ProtectionSwitch& protection_switch();

Result<void> apply_protection(Host& host, bool enabled, std::stop_token stop);
ProtectionStatus collect_protection_status(Host& host);

}  // namespace qvn::desktop
