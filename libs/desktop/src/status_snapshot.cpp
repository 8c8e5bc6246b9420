#include "qvnimbrel/desktop/status_snapshot.hpp"

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/identity.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"
#include "qvnimbrel/desktop/ipc.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/update/files.hpp"

namespace qvn::desktop {

namespace {

Json lossy_strings(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(text::utf8_lossy(value));
  return out;
}

// Why protection is not working, first that applies: the supervisor's reason; while the
// switch is on, the proxy down (the supervisor brings it back); the interception status text;
// while the switch is on, no desktop service reported, with the way to route traffic by hand.
std::optional<std::string> not_working_reason(const intercept::Coverage& coverage, bool switch_on,
                                              const std::optional<std::string>& supervisor) {
  if (supervisor) return supervisor;
  if (switch_on && !coverage.proxy_listening) {
    return "the inspection proxy stopped; Quorvel is restarting it";
  }
  if (auto text = intercept_status_text(coverage)) return text;
  if (switch_on && coverage.ca_trusted && coverage.services.empty()) {
    return "no desktop proxy setting Quorvel can change was found, so nothing is routed to it "
           "\u2014 set your session or browser proxy to automatic configuration with this URL: " +
           config::pac_url(config::current_uid());
  }
  return std::nullopt;
}

}  // namespace

StatusFlags status_flags(const intercept::Coverage& coverage, bool switch_on,
                         const std::optional<std::string>& supervisor_reason) {
  std::size_t covered = 0;
  for (const auto& service : coverage.services) covered += service.covered ? 1 : 0;
  const std::size_t services = coverage.services.size();
  StatusFlags flags;
  flags.is_protected = intercept::interception_in_place(coverage);
  flags.degraded = coverage.ca_trusted && covered >= 1 &&
                   (!coverage.proxy_listening || !coverage.pac_serving || covered < services);
  // Protection is on, so anything short of protected is protection not working: the proxy
  // stopped or cannot be brought back, no service found leads to it (set elsewhere by hand, or
  // turned off for a proxy that died), none is reported at all, or the CA is no longer trusted.
  if (switch_on && !flags.is_protected) flags.degraded = true;
  if (flags.degraded)
    flags.degradation_reason = not_working_reason(coverage, switch_on, supervisor_reason);
  return flags;
}

std::optional<std::string> supervisor_reason(const SupervisorState& state, bool proxy_listening,
                                             std::uint16_t proxy_port) {
  if (auto given_up = restart_give_up_message(state, proxy_port)) return given_up;
  // A retrying state outlives a proxy brought back from elsewhere until the next pass.
  if (proxy_listening) return std::nullopt;
  return restart_retry_message(state, proxy_port);
}

StatusSnapshot build_status_snapshot(InterceptStatusCache& status, Supervisor& supervisor,
                                     bool cached_only) {
  SummaryReader reader;
  MonitoredTools tools;
  return build_status_snapshot(status, supervisor, cached_only, reader, tools);
}

StatusSnapshot build_status_snapshot(InterceptStatusCache& status, Supervisor& supervisor,
                                     bool cached_only, SummaryReader& reader,
                                     MonitoredTools& tools) {
  StatusSnapshot snapshot;
  snapshot.coverage = status.snapshot(cached_only);
  snapshot.stale =
      update::below_floor(update::load_update_config(config::state_dir() / "update.json"),
                          update::load_cached_policy());
  // The supervisor's slot is read only for a copy, and only when it can matter.
  const bool switch_on = read_protection_flag().kind == ProtectionFlag::Kind::on;
  snapshot.flags = status_flags(snapshot.coverage, switch_on, std::nullopt);
  if (switch_on || snapshot.flags.degraded) {
    const std::uint16_t port = config::agent_ports(config::current_uid()).proxy;
    snapshot.flags = status_flags(
        snapshot.coverage, switch_on,
        supervisor_reason(supervisor.state(), snapshot.coverage.proxy_listening, port));
  }
  StoreSummary store =
      reader.read(config::state_dir() / "events.db", std::chrono::system_clock::now(),
                  kRecentEvents, kBusiestDestinations);
  snapshot.counts = store.counts;
  snapshot.week = store.week;
  snapshot.trend = std::move(store.trend);
  snapshot.recent = std::move(store.recent);
  snapshot.destinations = std::move(store.destinations);
  snapshot.monitored_tools = monitored_tool_count(tools);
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

namespace {

// Every key of the snapshot's JSON before "recent", in order.
Json head_json(const StatusSnapshot& snapshot) {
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
  return out;
}

Json destinations_json(const StatusSnapshot& snapshot) {
  Json destinations = Json::array();
  for (const auto& destination : snapshot.destinations) {
    destinations.push_back(to_json(destination));
  }
  return destinations;
}

// Every key after "recent", as they follow its closing bracket (no closing brace).
std::string tail_text(const std::string& destinations, const StatusSnapshot& snapshot) {
  return R"(,"destinations":)" + destinations + R"(,"monitored_tools":)" +
         std::to_string(snapshot.monitored_tools);
}

// Equal in every field recent_event_json reads (a NaN never equals: written again).
bool same_row(const events::EventRow& a, const events::EventRow& b) {
  return a.id == b.id && a.ts == b.ts && a.host == b.host && a.app == b.app &&
         a.surface == b.surface && a.decision == b.decision && a.threat == b.threat &&
         a.tier == b.tier && a.preview == b.preview && a.event_id == b.event_id &&
         a.findings == b.findings && a.unscanned == b.unscanned && a.resolution == b.resolution &&
         a.local_score == b.local_score;
}

}  // namespace

Json to_json(const StatusSnapshot& snapshot) {
  Json out = head_json(snapshot);
  Json recent = Json::array();
  for (const auto& event : snapshot.recent) recent.push_back(recent_event_json(event));
  out["recent"] = std::move(recent);
  out["destinations"] = destinations_json(snapshot);
  out["monitored_tools"] = snapshot.monitored_tools;
  return out;
}

Result<std::string> StatusReplyWriter::write(const StatusSnapshot& snapshot) {
  auto head = write_json(head_json(snapshot));
  auto destinations = write_json(destinations_json(snapshot));
  if (!head.ok() || !destinations.ok()) {
    // A text that is not valid UTF-8 somewhere: written whole, as any reply would be.
    text_.clear();
    auto whole = write_json(with_valid_utf8(to_json(snapshot)));
    if (!whole.ok()) return whole.error();
    return std::move(*whole);
  }

  std::string tail = tail_text(*destinations, snapshot);
  bool same =
      !text_.empty() && *head == head_ && tail == tail_ && ids_.size() == snapshot.recent.size();
  std::unordered_map<std::int64_t, Row> rows;
  rows.reserve(snapshot.recent.size());
  std::vector<std::int64_t> ids;
  ids.reserve(snapshot.recent.size());
  for (std::size_t i = 0; i < snapshot.recent.size(); ++i) {
    const events::EventRow& event = snapshot.recent[i];
    if (same && ids_[i] != event.id) same = false;
    ids.push_back(event.id);
    if (rows.contains(event.id)) continue;  // ids are unique in a store; kept once regardless
    auto kept = rows_.find(event.id);
    if (kept != rows_.end() && same_row(kept->second.row, event)) {
      rows.emplace(event.id, std::move(kept->second));
      rows_.erase(kept);
      continue;
    }
    same = false;
    auto text = write_json(recent_event_json(event));
    if (!text.ok()) return text.error();  // not reachable: every text is made valid
    rows.emplace(event.id, Row{event, std::move(*text)});
  }
  rows_ = std::move(rows);
  if (same) return text_;

  head_ = std::move(*head);
  std::string text = head_;
  text.pop_back();  // the head object's closing brace
  text += R"(,"recent":[)";
  for (std::size_t i = 0; i < snapshot.recent.size(); ++i) {
    if (i != 0) text += ',';
    text += rows_.at(snapshot.recent[i].id).text;
  }
  text += ']';
  text += tail;
  text += '}';
  tail_ = std::move(tail);
  ids_ = std::move(ids);
  text_ = text;
  return text;
}

bool may_check_interception(const std::optional<MainWindowState>& window) {
  return window && window->label == "main" && window->focused && window->visible;
}

}  // namespace qvn::desktop
