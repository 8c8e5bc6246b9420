// Probe commands of the Engine client (guard request, cache key, reply reading, scan)
// and of the device revoke.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "probe.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/log.hpp"

#include "qvnimbrel/fleet/revoke.hpp"
#include "qvnimbrel/guard/engine_client.hpp"
#include "qvnimbrel/guard/request_builder.hpp"
#include "qvnimbrel/guard/verdict_cache.hpp"
#include "qvnimbrel/guard/wire.hpp"

namespace qvn::probe {
namespace {

// Writes one JSON value as a line and flushes, so a reader on a pipe sees each line at once. If
// serialising fails it prints {}, so there is still one line per call.
void print_line(const Json& value) {
  auto text = write_json(value);
  std::cout << (text.ok() ? *text : std::string("{}")) << "\n" << std::flush;
}

// Input of guard-request, cache-key and scan:
//   {"items": [{"kind":"message","role":"user","text":"..."},
//              {"kind":"tool_call","text":"...","value":{...}}],
//    "media": [{"type":"image","mime_type":"image/png","base64":"..."}],
//    "findings": [{"category":"api_key_leak","count":2}]}
struct ScanInput {
  std::vector<detect::PromptItem> items;
  std::vector<guard::MediaPart> media;
  std::vector<detect::DeviceFinding> findings;
};

// Returns a string member of object, or an empty string when the key is missing or holds a
// non-string value.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fills input from the JSON on stdin. Items, media and findings are each optional and are skipped
// when absent or not arrays. On false, error holds the reason and input may already be partly
// filled.
bool read_input(ScanInput& input, std::string& error) {
  auto parsed = read_json(read_stdin());
  if (!parsed.ok()) {
    error = "input is not JSON: " + parsed.error().message;
    return false;
  }
  const Json& root = parsed->value;
  if (!root.is_object()) {
    error = "input must be an object";
    return false;
  }
  if (auto items = root.find("items"); items != root.end() && items->is_array()) {
    for (const Json& item : *items) {
      // Only kind "tool_call" builds a tool call, using a null Json when value is absent. Any
      // other kind, or none, is read as a message with its role and text.
      if (text_of(item, "kind") == "tool_call") {
        auto value = item.find("value");
        input.items.push_back(detect::PromptItem::tool_call(text_of(item, "text"),
                                                            value != item.end() ? *value : Json()));
      } else {
        input.items.push_back(
            detect::PromptItem::message(text_of(item, "role"), text_of(item, "text")));
      }
    }
  }
  if (auto media = root.find("media"); media != root.end() && media->is_array()) {
    for (const Json& part : *media) {
      // Media parts take their type, mime_type and base64 text as given, with empty strings for
      // missing members.
      input.media.push_back(
          {text_of(part, "type"), text_of(part, "mime_type"), text_of(part, "base64")});
    }
  }
  if (auto findings = root.find("findings"); findings != root.end() && findings->is_array()) {
    for (const Json& f : *findings) {
      std::string name = text_of(f, "category");
      detect::DeviceFinding finding;
      if (name == "secret_key_leak") {
        finding.category = detect::DeviceFindingCategory::secret_key_leak;
      } else if (name == "api_key_leak") {
        finding.category = detect::DeviceFindingCategory::api_key_leak;
      } else if (name == "pii_leak") {
        finding.category = detect::DeviceFindingCategory::pii_leak;
      } else {
        error = "unknown finding category: " + name;
        return false;
      }
      auto count = f.find("count");
      // The count is kept only when it reads as an unsigned number. A missing, negative or
      // non-numeric count becomes 0.
      finding.count =
          count != f.end() && count->is_number_unsigned() ? count->get<std::uint32_t>() : 0;
      input.findings.push_back(finding);
    }
  }
  return true;
}

// Builds the request; warnings go to stderr as JSON lines.
std::optional<guard::GuardRequest> build_from(const ScanInput& input) {
  std::vector<guard::CapWarning> warnings;
  // build_guard_request may return no request. Any caps it applied come back through warnings, and
  // each is printed as one JSON log line with its sent and total figures.
  auto request = guard::build_guard_request(input.items, input.media, input.findings, &warnings);
  for (const auto& w : warnings) {
    Json line = {{"level", "WARN"},
                 {"target", guard::kLogTarget},
                 {"message", std::string(w.message)},
                 {"sent", w.sent},
                 {"total", w.total}};
    auto text = write_json(line);
    std::cerr << (text.ok() ? *text : std::string()) << "\n";
  }
  return request;
}

// Converts a verdict to JSON with a fixed key set. Absent optional strings, redacted messages and
// local score become null, and each unscanned entry becomes an object with index, reason and
// detail.
Json verdict_json(const guard::GuardVerdict& v) {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); };
  Json unscanned = Json::array();
  for (const auto& u : v.unscanned) {
    unscanned.push_back({{"index", u.index}, {"reason", u.reason}, {"detail", u.detail}});
  }
  Json redacted = v.redacted_messages ? Json(*v.redacted_messages) : Json();
  return {{"decision", v.decision},
          {"threats", v.threats},
          {"threat_type", opt(v.threat_type)},
          {"detail", opt(v.detail)},
          {"event_id", opt(v.event_id)},
          {"redacted_messages", redacted},
          {"redacted_text", opt(v.redacted_text())},
          {"unscanned", unscanned},
          {"local_score", v.local_score ? Json(*v.local_score) : Json()},
          {"decided_on_device", v.decided_on_device},
          {"engine_unreachable", v.engine_unreachable}};
}

// Builds the guard request from the scan input on stdin and prints `show(wire text)`, or
// "NO REQUEST" when the input gives none.
template <class Show>
int with_built_request(Show show) {
  ScanInput input;
  std::string error;
  if (!read_input(input, error)) return fail(error);
  auto request = build_from(input);
  // Input that yields no request still exits 0, so callers tell the two cases apart only by the NO
  // REQUEST text.
  if (!request) {
    std::cout << "NO REQUEST\n";
    return 0;
  }
  std::cout << show(guard::serialize_guard_request(*request)) << std::flush;
  return 0;
}

int guard_request(const Args& args) {
  // The wire text is printed unchanged with no trailing newline, so the output is byte for byte
  // the serialised request.
  return with_built_request([](std::string wire) { return wire; });
}

int cache_key(const Args& args) {
  return with_built_request([](const std::string& wire) {
    // The key is request_cache_hash of the serialised request, printed in decimal with a newline.
    // Inputs that serialise to the same bytes give the same key.
    return std::to_string(guard::request_cache_hash(wire)) + "\n";
  });
}

int guard_response(const Args& args) {
  guard::ParsedReply reply = guard::read_guard_reply(read_stdin());
  // A parsed reply prints its verdict. Otherwise the problem is reported as not_guard_response, or
  // as not_json for any other problem; both cases exit 0, so the result field tells them apart.
  if (reply.response) {
    print_line(
        {{"result", "guard_response"},
         {"verdict", verdict_json(guard::verdict_from_response(std::move(*reply.response)))}});
  } else {
    print_line(
        {{"result", reply.problem == guard::ReplyProblem::not_guard_response ? "not_guard_response"
                                                                             : "not_json"},
         {"error", reply.error}});
  }
  return 0;
}

int scan(const Args& in) {
  Args args = in;
  std::string url, key, deadline_ms, repeat_text;
  // --engine-url and --api-key are both required. --deadline-ms and --repeat are optional and are
  // parsed with std::stol and std::stoi.
  if (!take_option(args, "--engine-url", url) || !take_option(args, "--api-key", key)) {
    return usage_error(
        "scan --engine-url U --api-key K [--deadline-ms N] [--repeat N] < input.json");
  }
  guard::EngineClientOptions options;
  if (take_option(args, "--deadline-ms", deadline_ms)) {
    options.deadline = std::chrono::milliseconds(std::stol(deadline_ms));
  }
  // Sets how many scans run with the same input and client: 1 by default, and a value of 0 or less
  // runs none.
  int repeat = take_option(args, "--repeat", repeat_text) ? std::stoi(repeat_text) : 1;
  ScanInput input;
  std::string error;
  // The input is read once, before the client exists, so every repeat sends the same items, media
  // and findings.
  if (!read_input(input, error)) return fail(error);
  log::init("info", stderr);
  guard::EngineClient client(url, key, options);
  for (int i = 0; i < repeat; ++i) {
    auto start = std::chrono::steady_clock::now();
    guard::GuardVerdict v = client.scan(input.items, input.media, input.findings);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    Json line = verdict_json(v);
    // The client's credential-rejected flag is read after each scan, so each line shows whether it
    // was raised at that point.
    line["credential_rejected"] = client.credential_rejected().is_raised();
    line["elapsed_ms"] = ms;
    print_line(line);
  }
  return 0;
}

ProbeCommand guard_request_cmd("guard-request",
                               "< input.json  (prints the request bytes or NO REQUEST)",
                               guard_request);
ProbeCommand cache_key_cmd("cache-key", "< input.json  (prints the 64-bit request key)", cache_key);
ProbeCommand guard_response_cmd("guard-response", "< reply-body  (prints how the reply reads)",
                                guard_response);
ProbeCommand scan_cmd("scan",
                      "--engine-url U --api-key K [--deadline-ms N] [--repeat N] < input.json",
                      scan);

int revoke(const Args& in) {
  Args args = in;
  std::string url, key, timeout_text;
  if (!take_option(args, "--engine-url", url) || !take_option(args, "--api-key", key)) {
    return usage_error("revoke --engine-url U --api-key K [--timeout-s N]");
  }
  // --timeout-s takes fractional seconds, converted to nanoseconds; for example, 1.5 becomes
  // 1,500,000,000 ns. Without the option, fleet::kDisconnectTimeout applies.
  std::chrono::nanoseconds timeout = fleet::kDisconnectTimeout;
  if (take_option(args, "--timeout-s", timeout_text)) {
    timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::stod(timeout_text)));
  }
  auto revoked = fleet::revoke_device(fleet::new_fleet_client(url, key, timeout));
  // Success prints ok and exits 0. A failure prints the error text on stdout, not stderr, and
  // exits 1.
  if (revoked) {
    std::cout << "ok\n";
    return 0;
  }
  std::cout << revoked.error().text() << "\n";
  return 1;
}

ProbeCommand revoke_cmd("revoke", "--engine-url U --api-key K [--timeout-s N]", revoke);

}  // namespace
}  // namespace qvn::probe
