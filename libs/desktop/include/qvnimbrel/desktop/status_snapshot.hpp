// The status snapshot the window polls every 3 s: interception status, the flags derived
// from it, whether this version is below the minimum in force, and the event summaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/desktop/event_stats.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"
#include "qvnimbrel/desktop/monitored_tools.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/intercept/coverage.hpp"

namespace qvn::desktop {

class Supervisor;
struct SupervisorState;

struct StatusFlags {
  bool is_protected = false;
  bool degraded = false;
  std::optional<std::string> degradation_reason;  // only when degraded
  bool operator==(const StatusFlags&) const = default;
};

// protected: CA trusted, every service (at least one) covered, proxy and PAC server up
// (interception_in_place, as `qvnimbrel status` says it and the tray's health asks).
// degraded: CA trusted, some service covered, and the proxy, the PAC server or a service
// missing; and, while the protection switch is on, whenever not protected. The reason is the
// supervisor's when there is one; else, while the switch is on and the proxy down, "the
// inspection proxy stopped; Quorvel is restarting it"; else the interception status text;
// else, while the switch is on and no desktop service is reported, where to point a proxy
// setting by hand (this user's PAC address); else none.
StatusFlags status_flags(const intercept::Coverage& coverage, bool switch_on,
                         const std::optional<std::string>& supervisor_reason);

// Why the supervisor has not brought the proxy back: its give-up text, or while it retries
// after a failed restart and the proxy is not listening, its retry text; none otherwise.
std::optional<std::string> supervisor_reason(const SupervisorState& state, bool proxy_listening,
                                             std::uint16_t proxy_port);

struct StatusSnapshot {
  StatusFlags flags;
  intercept::Coverage coverage;
  bool stale = false;
  DecisionCounts counts;
  DecisionCounts week;
  std::vector<DayCount> trend;
  std::vector<events::EventRow> recent;
  std::vector<Destination> destinations;
  // The vendor-table tools that tools.json does not list as unmonitored.
  std::int64_t monitored_tools = 0;
};

inline constexpr std::int64_t kRecentEvents = 200;
inline constexpr std::int64_t kBusiestDestinations = 12;

// Never fails: a source that cannot be read gives its empty value. The interception status
// comes from `status`; cached_only: from its stored result only (no tool run, no port
// probe). `supervisor` gives the give-up message of a degraded snapshot.
StatusSnapshot build_status_snapshot(InterceptStatusCache& status, Supervisor& supervisor,
                                     bool cached_only);
// The same with the store read through `reader`, which keeps its connection and what it
// read between calls, and the tools counted through `tools`, which keeps its last count
// while tools.json is unchanged.
StatusSnapshot build_status_snapshot(InterceptStatusCache& status, Supervisor& supervisor,
                                     bool cached_only, SummaryReader& reader,
                                     MonitoredTools& tools);

// The snapshot's JSON: "protected", "degraded", "degradation_reason", "coverage",
// "enforced" (null), "stale", "version", "counts", "week", "trend", "recent",
// "destinations", "monitored_tools", in this order.
Json to_json(const StatusSnapshot& snapshot);
// One event as "recent" lists it: 14 keys, no path; texts made valid UTF-8, numbers that
// are not finite as null.
Json recent_event_json(const events::EventRow& event);

// Writes the compact text of to_json(snapshot), byte for byte, for a poll that mostly sees
// what it saw last time: the text of each recent event is kept with the row it was written
// from (a row read again with any field changed is written again), and when every part
// equals the last call's the last text itself is returned. Nothing is reused on identity
// alone, so a reply is never stale. One caller at a time.
class StatusReplyWriter {
 public:
  Result<std::string> write(const StatusSnapshot& snapshot);

 private:
  struct Row {
    events::EventRow row;
    std::string text;
  };
  std::unordered_map<std::int64_t, Row> rows_;
  std::string head_;               // every key before "recent", as an object's text
  std::vector<std::int64_t> ids_;  // the recent events' ids, in order
  std::string tail_;               // every key after "recent", as tail_text writes them
  std::string text_;
};

// Only the main window, focused and visible, lets a poll run a fresh check.
bool may_check_interception(const std::optional<MainWindowState>& window);

}  // namespace qvn::desktop
