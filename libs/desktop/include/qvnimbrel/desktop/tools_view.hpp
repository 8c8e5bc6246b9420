// The AI Tools view: one row per tool of the vendor table with its activity, and the
// switch that adds a tool to or removes it from the unmonitored list of tools.json.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"

namespace qvn::desktop {

struct ToolRow {
  std::string name;  // the vendor label
  bool monitored = false;
  std::int64_t events = 0;
  bool org_locked = false;
};

// tools.json as the window reads and changes it. Every load-change-save (and the file's
// creation on first read) holds the object's lock, so two changes from the window never
// lose one of them; the page's command table keeps one for its rows.
class ToolsFile {
 public:
  // The vendor labels in table order, each with whether it is monitored (not listed in
  // tools.json, which the first reader creates listing every label) and its events (the
  // sum over its pairs among the 200 busiest of the events store).
  std::vector<ToolRow> view();
  // monitored: every occurrence of `name` leaves the unmonitored list; otherwise it is
  // appended unless listed. The whole file is saved, also when nothing changed. The
  // save's error text on failure, the file then unchanged.
  Result<void> set_monitored(const std::string& name, bool monitored);

 private:
  std::mutex mutex_;
};

// {"name","monitored","events","org_locked"} per row.
Json to_json(const std::vector<ToolRow>& rows);

}  // namespace qvn::desktop
