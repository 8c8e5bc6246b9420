#include "qvnimbrel/desktop/status_snapshot.hpp"

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/desktop/identity.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/update/files.hpp"

namespace qvn::desktop {

namespace {

Json lossy_strings(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(text::utf8_lossy(value));
  return out;
}

}  // namespace

StatusFlags status_flags(const intercept::Coverage& coverage,
                         const std::optional<std::string>& give_up_text) {
  std::size_t covered = 0;
  for (const auto& service : coverage.services) covered += service.covered ? 1 : 0;
  const std::size_t services = coverage.services.size();
  StatusFlags flags;
  flags.is_protected = coverage.ca_trusted && covered >= 1 && covered == services &&
                       coverage.proxy_listening && coverage.pac_serving;
  flags.degraded = coverage.ca_trusted && covered >= 1 &&
                   (!coverage.proxy_listening || !coverage.pac_serving || covered < services);
  if (flags.degraded) {
    flags.degradation_reason = give_up_text ? give_up_text : intercept_status_text(coverage);
  }
  return flags;
}

StatusSnapshot build_status_snapshot(InterceptStatusCache& status, bool cached_only) {
  SummaryReader reader;
  return build_status_snapshot(status, cached_only, reader);
}

StatusSnapshot build_status_snapshot(InterceptStatusCache& status, bool cached_only,
                                     SummaryReader& reader) {
  StatusSnapshot snapshot;
  snapshot.coverage = status.snapshot(cached_only);
  snapshot.stale =
      update::below_floor(update::load_update_config(config::state_dir() / "update.json"),
                          update::load_cached_policy());
  // The supervisor's slot is read only for a copy, and only when it can matter.
  snapshot.flags = status_flags(snapshot.coverage, std::nullopt);
  if (snapshot.flags.degraded) {
    snapshot.flags = status_flags(snapshot.coverage, restart_give_up_message(supervisor_state()));
  }
  StoreSummary store =
      reader.read(config::state_dir() / "events.db", std::chrono::system_clock::now(),
                  kRecentEvents, kBusiestDestinations);
  snapshot.counts = store.counts;
  snapshot.week = store.week;
  snapshot.trend = std::move(store.trend);
  snapshot.recent = std::move(store.recent);
  snapshot.destinations = std::move(store.destinations);
  return snapshot;
}

Json recent_event_json(const events::EventRow& event) {
  Json out = Json::object();
  out["id"] = event.id;
  out["ts"] = finite_or_null(event.ts);
  out["host"] = text::utf8_lossy(event.host);
  out["app"] = text::utf8_lossy(event.app);
  out["surface"] = text::utf8_lossy(event.surface);
  out["decision"] = text::utf8_lossy(event.decision);
  out["threat"] = text::utf8_lossy(event.threat);
  out["tier"] = text::utf8_lossy(event.tier);
  out["preview"] = text::utf8_lossy(event.preview);
  out["event_id"] = text::utf8_lossy(event.event_id);
  out["findings"] = lossy_strings(event.findings);
  out["unscanned"] = lossy_strings(event.unscanned);
  out["resolution"] = text::utf8_lossy(event.resolution);
  out["local_score"] = event.local_score ? finite_or_null(*event.local_score) : Json(nullptr);
  return out;
}

Json to_json(const StatusSnapshot& snapshot) {
  Json out = Json::object();
  out["protected"] = snapshot.flags.is_protected;
  out["degraded"] = snapshot.flags.degraded;
  out["degradation_reason"] = snapshot.flags.degradation_reason
                                  ? Json(text::utf8_lossy(*snapshot.flags.degradation_reason))
                                  : Json(nullptr);
  out["coverage"] = intercept::coverage_to_json(snapshot.coverage);
  out["enforced"] = nullptr;
  out["stale"] = snapshot.stale;
  out["version"] = std::string(kVersion);
  out["counts"] = to_json(snapshot.counts);
  out["week"] = to_json(snapshot.week);
  Json trend = Json::array();
  for (const auto& day : snapshot.trend) trend.push_back(to_json(day));
  out["trend"] = std::move(trend);
  Json recent = Json::array();
  for (const auto& event : snapshot.recent) recent.push_back(recent_event_json(event));
  out["recent"] = std::move(recent);
  Json destinations = Json::array();
  for (const auto& destination : snapshot.destinations) {
    destinations.push_back(to_json(destination));
  }
  out["destinations"] = std::move(destinations);
  return out;
}

bool may_check_interception(const std::optional<MainWindowState>& window) {
  return window && window->label == "main" && window->focused && window->visible;
}

}  // namespace qvn::desktop
