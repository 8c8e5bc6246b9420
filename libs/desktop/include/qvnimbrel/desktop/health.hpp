// The protection health state the tray shows, the health poll that keeps it current and
// the tray's toggle of protection.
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

#include "qvnimbrel/desktop/monitored_tools.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/intercept/coverage.hpp"

namespace qvn::desktop {

// The numbers are those the tray and the test hooks use.
enum class Health : std::uint8_t { off = 0, on = 1, not_working = 2 };

// The names used in log fields: "Off", "Protected", "Degraded".
std::string_view health_log_name(Health health);

// 0, 1 or 2; anything else is none.
std::optional<Health> health_from_number(std::int64_t number);

// On when the switch reads On and both ports answered, Not working when the switch reads
// On and a port did not answer, Off when the switch does not read On.
Health health_from_probe(bool proxy_listening, bool pac_serving, bool switch_on);

// The health the tray shows, from the facts the window's status snapshot is built from: Off
// while the switch is off; Not working while a port does not answer; else On only when the
// interception check's result, with the ports as they answer now, is in place. A result that
// saw neither port answer was stored before this agent started (or none is stored yet), and
// starting trusts the CA and sets the desktop setting: until the next check the ports decide.
Health protection_health(bool switch_on, const intercept::AgentPortsProbe& ports,
                         const intercept::Coverage& checked);

// What stopped, for the notice of a change that went bad.
enum class StopCause : std::uint8_t { proxy, pac_server, desktop_setting, ca_trust };

// How the health shown changed between two passes of the health poll.
enum class HealthChange : std::uint8_t { none, went_bad, came_back };

// None after no earlier state (the first pass never notifies) and into Off; came back from
// Not working to On; went bad from Off or On to Not working.
HealthChange health_change(std::optional<Health> last, Health now);

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// The notification of a change: went bad names what stopped (the PAC server, the proxy, the
// desktop setting that led to it, or the trust in the CA); both say that nothing is checked yet
// instead of that the AI apps are not (went bad) or are again (came back) when `no_tool_checked`
// (tools.json leaves every AI tool unmonitored); none when nothing changed.
std::optional<Notice> health_notice(HealthChange change, StopCause cause, bool no_tool_checked);

class ProtectionSwitch;
class Host;

inline constexpr std::chrono::seconds kHealthPollInterval{5};

// Every 5 s, unless a protection change is in flight: probe the ports and the switch (and,
// when they say On, the interception status, checked again only when what it reads changed),
// show the health (protection_health) in the tray and notify when it went bad or came back.
class HealthPoll {
 public:
  HealthPoll(ProtectionSwitch& protection, Clock& clock);
  void run(Host& host, std::stop_token stop);
  // One pass without the pause before it.
  void pass(Host& host);
  std::optional<Health> last_health();

 private:
  ProtectionSwitch& protection_;
  Clock& clock_;
  std::mutex mutex_;
  std::optional<Health> last_;
  MonitoredTools monitored_tools_;  // read only when the health changed
};

// Starts `poll` as the task "health-poll"; returns at once. The poll and the host outlive
// the task.
void start_status_poll(HealthPoll& poll, Host& host, const TaskStarter& start);

inline constexpr std::chrono::seconds kTrayToggleLimit{120};

// The tray's toggle item: one change at a time, its direction from the live state, the
// slow part in a task limited to 120 s that reports failures and overruns by notification.
// The change itself runs in a second task, which the first one stops waiting for at the
// limit; both are started by the starter given to on_toggle.
class TrayToggle {
 public:
  // `in_flight` gives the tray's toggle-in-flight flag; none while there is no tray.
  TrayToggle(ProtectionSwitch& protection, Clock& clock,
             std::function<std::atomic<bool>*()> in_flight);
  // Called on the GUI thread when the item is chosen.
  void on_toggle(Host& host, const TaskStarter& start);
  // The task: apply the change under the limit, clear the flag, refresh, report.
  void task(Host& host, bool wanted, const TaskStarter& start,
            std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now());

 private:
  ProtectionSwitch& protection_;
  Clock& clock_;
  std::function<std::atomic<bool>*()> in_flight_;
};

}  // namespace qvn::desktop
