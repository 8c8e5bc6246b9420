// Read-only summaries of the events store for the window: counts by decision, counts per
// local calendar day, and the busiest pairs of app and host. The free functions each open
// their own connection and close it before returning; the window's poll reads through one
// kept SummaryReader. Any failure gives the empty result, silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/events/events_store.hpp"

namespace qvn::desktop {

struct DecisionCounts {
  std::int64_t blocked = 0;
  std::int64_t redacted = 0;
  std::int64_t allowed = 0;
  std::int64_t total = 0;  // the three above; "hold" counts nowhere
  bool operator==(const DecisionCounts&) const = default;
};

struct DayCount {
  std::int64_t total = 0;
  std::int64_t blocked = 0;
  bool operator==(const DayCount&) const = default;
};

struct Destination {
  std::string app;
  std::string host;
  std::string tier;  // of the pair's newest event
  std::int64_t events = 0;
  double last_seen = 0.0;
  std::int64_t blocked = 0;
  std::int64_t redacted = 0;
};

using TimePoint = std::chrono::system_clock::time_point;

// Whole seconds plus the fraction; 0 for a time before the epoch.
double unix_seconds(TimePoint now);

// Events since `bound` (default: 24 hours before `now`) by decision.
DecisionCounts events_by_decision(const events::EventStore& store,
                                  std::optional<double> bound = std::nullopt,
                                  TimePoint now = std::chrono::system_clock::now());
// One entry per local calendar day, oldest first, the last one today (by the process's
// time zone). A day whose local midnight is skipped or doubled counts over [0, 86400).
// Fewer than one day, or any failure: empty.
std::vector<DayCount> events_per_day(const events::EventStore& store, std::int64_t days,
                                     TimePoint now = std::chrono::system_clock::now());
// The busiest pairs of app and host since `bound` (default 0), at most `limit`.
std::vector<Destination> events_by_app(const events::EventStore& store, std::optional<double> bound,
                                       std::int64_t limit);

// What the status snapshot shows of the store, as the functions above give it: counts of the
// last 24 hours and of the last 7 days, the 7-day trend, the newest events and the busiest
// destinations of the last 7 days.
struct StoreSummary {
  DecisionCounts counts;
  DecisionCounts week;
  std::vector<DayCount> trend;
  std::vector<events::EventRow> recent;
  std::vector<Destination> destinations;
};

// Reads StoreSummary on one long-lived connection per store, so that a poll of an unchanged
// store costs a few lookups: a part is read again only when another connection has committed
// since (PRAGMA data_version), the file was replaced, or time has moved one of its windows
// past a stored row or to another local day. Results are what the per-call functions give at
// the same instant. Calls may come from any thread; they are served one at a time.
class SummaryReader {
 public:
  SummaryReader();
  ~SummaryReader();
  SummaryReader(const SummaryReader&) = delete;
  SummaryReader& operator=(const SummaryReader&) = delete;

  // `recent`: how many of the newest events; `destinations`: how many pairs.
  StoreSummary read(const std::filesystem::path& path, TimePoint now, std::int64_t recent,
                    std::int64_t destinations);

 private:
  struct State;
  std::mutex mutex_;
  std::unique_ptr<State> state_;
};

// The Unix time of local 00:00:00 on the date, when that time exists exactly once.
std::optional<std::int64_t> local_midnight(int year, unsigned month, unsigned day);

// {"blocked","redacted","allowed","total"}, {"total","blocked"},
// {"app","host","tier","events","last_seen","blocked","redacted"} (texts made valid UTF-8,
// a last_seen that is not finite as null).
Json to_json(const DecisionCounts& counts);
Json to_json(const DayCount& day);
Json to_json(const Destination& destination);

// A number, or null when it is not finite.
Json finite_or_null(double value);

}  // namespace qvn::desktop
