// qvn-probe commands for the events store.

#include <unistd.h>

#include <charconv>
#include <iostream>
#include <sstream>

#include "probe.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/events/events_store.hpp"

namespace qvn::probe {
namespace {

using namespace qvn::events;

// Parses the whole string as a signed 64-bit decimal. Any leftover character, an empty string or
// an out-of-range value gives nullopt, so "12x" and "" are rejected rather than read as 12 or 0.
std::optional<std::int64_t> parse_i64(const std::string& s) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Collects the string elements of a JSON array. A missing or non-array value gives an empty list,
// and non-string elements are dropped, so ["a",1,"b"] yields {"a","b"}.
std::vector<std::string> string_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// An Event from one JSON line; absent members keep the values of a bare Event, so that
// the store's own defaults are exercised.
Event event_from_json(const Json& line) {
  Event event;
  // Member pointers pair each JSON key with the Event field it fills, so one loop handles all the
  // text fields. A key whose value is not a string is ignored just like an absent one.
  const std::pair<const char*, std::string Event::*> texts[] = {
      {"decision", &Event::decision},
      {"host", &Event::host},
      {"app", &Event::app},
      {"surface", &Event::surface},
      {"threat", &Event::threat},
      {"tier", &Event::tier},
      {"preview", &Event::preview},
      {"event_id", &Event::event_id},
      {"resolution", &Event::resolution},
      {"path", &Event::path},
  };
  for (const auto& [name, field] : texts) {
    const Json* value = json_member(line, name);
    if (value != nullptr && value->is_string()) event.*field = value->get<std::string>();
  }
  if (const Json* ts = json_member(line, "ts"); ts != nullptr && ts->is_number()) {
    event.ts = ts->get<double>();
  }
  if (const Json* score = json_member(line, "local_score");
      score != nullptr && score->is_number()) {
    event.local_score = score->get<double>();
  }
  // Unlike the text fields, both lists are assigned unconditionally, so a missing or malformed
  // list becomes empty.
  event.findings = string_list(json_member(line, "findings"));
  event.unscanned = string_list(json_member(line, "unscanned"));
  return event;
}

// Renders a stored row as a JSON object with every key present. Each text, and each list element,
// passes through text::utf8_lossy, and a missing local_score is written as null instead of being
// left out.
Json row_json(const EventRow& row) {
  auto text_value = [](const std::string& s) { return Json(text::utf8_lossy(s)); };
  auto list = [&](const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(text_value(item));
    return out;
  };
  return Json{{"id", row.id},
              {"ts", row.ts},
              {"host", text_value(row.host)},
              {"app", text_value(row.app)},
              {"surface", text_value(row.surface)},
              {"decision", text_value(row.decision)},
              {"threat", text_value(row.threat)},
              {"tier", text_value(row.tier)},
              {"preview", text_value(row.preview)},
              {"event_id", text_value(row.event_id)},
              {"findings", list(row.findings)},
              {"unscanned", list(row.unscanned)},
              {"resolution", text_value(row.resolution)},
              {"local_score", row.local_score ? Json(*row.local_score) : Json(nullptr)}};
}

ProbeCommand insert_cmd("events-insert", "DB [--keep N]  (one event JSON per stdin line)",
                        [](const Args& in) {
                          Args args = in;
                          EventStore store;
                          std::string keep;
                          // take_option removes --keep and its value from args, which is why it
                          // runs before the check that only the DB path remains.
                          if (take_option(args, "--keep", keep)) {
                            auto parsed = parse_i64(keep);
                            if (!parsed) return usage_error("events-insert DB [--keep N]");
                            store.keep = *parsed;
                          }
                          if (args.size() != 1) return usage_error("events-insert DB [--keep N]");
                          store.path = args[0];
                          std::istringstream lines(read_stdin());
                          std::string line;
                          // Lines are handled in order and each valid one is inserted at once, so
                          // a malformed line stops the command with the earlier events already
                          // stored. Blank lines are skipped.
                          while (std::getline(lines, line)) {
                            if (line.empty()) continue;
                            auto parsed = read_json(line);
                            if (!parsed.ok() || !parsed->value.is_object())
                              return fail("not an event object: " + line);
                            // Any line carrying a __delete_db member, whatever its value, removes
                            // the database file and its -wal and -shm companions and is not
                            // inserted. The loop then goes on with the same store.
                            if (json_member(parsed->value, "__delete_db") != nullptr) {
                              // Test hook: the database vanishes while this process keeps running.
                              for (const char* suffix : {"", "-wal", "-shm"}) {
                                ::unlink((store.path.native() + suffix).c_str());
                              }
                              continue;
                            }
                            insert_event(store, event_from_json(parsed->value));
                          }
                          return 0;
                        });

ProbeCommand recent_cmd("events-recent", "DB [--decision D] [--limit N]", [](const Args& in) {
  Args args = in;
  DecisionFilter filter;
  std::int64_t limit = 200;
  std::string value;
  // --decision must equal decision_text of one of the four decisions. When the option is absent
  // the filter stays default-constructed.
  if (take_option(args, "--decision", value)) {
    bool known = false;
    for (Decision d : {Decision::block, Decision::redact, Decision::allow, Decision::hold}) {
      // The comma expression both sets the filter and marks the value as recognised.
      if (decision_text(d) == value) filter = d, known = true;
    }
    if (!known) return usage_error("--decision block|redact|allow|hold");
  }
  if (take_option(args, "--limit", value)) {
    auto parsed = parse_i64(value);
    if (!parsed) return usage_error("events-recent DB [--decision D] [--limit N]");
    limit = *parsed;
  }
  if (args.size() != 1) return usage_error("events-recent DB [--decision D] [--limit N]");
  Json out = Json::array();
  // The rows from recent_events are emitted together as a single JSON array on one stdout line,
  // each row through row_json.
  for (const EventRow& row : recent_events(EventStore{args[0], 2000}, filter, limit)) {
    out.push_back(row_json(row));
  }
  auto written = write_json(out);
  if (!written.ok()) return fail(written.error().message);
  std::cout << *written << '\n';
  return 0;
});

}  // namespace
}  // namespace qvn::probe
