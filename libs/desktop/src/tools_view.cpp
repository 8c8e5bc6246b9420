/*
 * Lists the built-in vendor tools, each with whether it is monitored and how many events the event
 * store holds for its app, and saves changes to the list of unmonitored tools. Both methods take
 * their names from the built-in vendor labels. view reads the unmonitored list under mutex_ and
 * then reads the event store without the lock. set_monitored holds mutex_ across its read, edit
 * and save, so two edits at once cannot drop each other's change.
 */
#include "qvnimbrel/desktop/tools_view.hpp"

#include <algorithm>

#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/desktop/event_stats.hpp"
#include "qvnimbrel/detect/vendors.hpp"

namespace qvn::desktop {

namespace {

// Passed to events_by_app as its row limit.
constexpr std::int64_t kSummaryRows = 200;

std::vector<std::string> vendor_labels() {
  std::vector<std::string> labels;
  for (const auto& vendor : detect::builtin_vendors().vendors) labels.push_back(vendor.label);
  return labels;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<ToolRow> ToolsFile::view() {
  const auto labels = vendor_labels();
  std::vector<std::string> unmonitored;
  {
    std::lock_guard lock(mutex_);
    unmonitored = config::unmonitored_tools(config::tools_path(), labels);
  }
  const events::EventStore store{config::state_dir() / "events.db", 2000};
  const auto summary = events_by_app(store, std::nullopt, kSummaryRows);
  std::vector<ToolRow> rows;
  for (const auto& label : labels) {
    // Monitored means absent from the unmonitored list; events start at zero and org_locked is
    // never set here.
    ToolRow row{label, !listed(unmonitored, label), 0, false};
    for (const auto& pair : summary) {
      // Matching rows add up: two rows for one app with 3 and 4 events give 7.
      if (pair.app == label && pair.events > 0) row.events += pair.events;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Json to_json(const std::vector<ToolRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json item = Json::object();
    item["name"] = row.name;
    item["monitored"] = row.monitored;
    item["events"] = row.events;
    item["org_locked"] = row.org_locked;
    out.push_back(std::move(item));
  }
  return out;
}

Result<void> ToolsFile::set_monitored(const std::string& name, bool monitored) {
  std::lock_guard lock(mutex_);
  const auto path = config::tools_path();
  config::ToolsConfig tools{config::unmonitored_tools(path, vendor_labels())};
  auto& list = tools.unmonitored;
  if (monitored) {
    // Erase-remove drops every copy of the name, and the push below adds it only when absent, so
    // turning a tool off twice leaves one entry.
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
  } else if (!listed(list, name)) {
    list.push_back(name);
  }
  auto saved = config::save_tools_config(path, tools);
  if (!saved) return Error(saved.error().message);
  return ok();
}

}  // namespace qvn::desktop
