/*
 * Turns the Engine's reply body into a GuardResponse and then a GuardVerdict. read_guard_reply
 * parses the JSON and refuses any duplicated field that the reader uses, since a duplicate would
 * leave it unclear which copy counts. It then walks the known fields, each reader failing with a
 * sentence that names how the reply differs from a guard response. Unknown fields are ignored.
 * Callers learn whether the body was not JSON at all or was JSON of the wrong shape.
 */
#include <array>
#include <limits>

#include "qvnimbrel/guard/wire.hpp"

namespace qvn::guard {
namespace {

// Splits a JSON pointer into its (unescaped) tokens.
std::vector<std::string> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  // A pointer not starting with '/' gives no tokens, and "//" gives an empty token. For example,
  // "/unscanned/2/reason" splits into "unscanned", "2" and "reason".
  while (pos < pointer.size() && pointer[pos] == '/') {
    std::size_t next = pointer.find('/', pos + 1);
    if (next == std::string_view::npos) next = pointer.size();
    std::string token;
    for (std::size_t i = pos + 1; i < next; ++i) {
      // "~1" becomes '/'; a '~' followed by anything else becomes '~' and consumes that character;
      // a final '~' is kept as it is.
      if (pointer[i] == '~' && i + 1 < next) {
        token += pointer[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    tokens.push_back(std::move(token));
    pos = next;
  }
  return tokens;
}

bool is_index(const std::string& token) {
  if (token.empty()) return false;
  for (char c : token) {
    // Digits only, so "-1" and "" are not indexes.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when a duplicated key is one the reader knows (a duplicate unknown key is skipped).
bool is_known_key(const std::vector<std::string>& t) {
  static const std::array<std::string_view, 6> top = {
      "decision", "event_id", "threat_type", "threats", "redacted_messages", "unscanned"};
  // Top-level duplicates matter only for the six fields read below.
  if (t.size() == 1) {
    for (auto k : top) {
      if (t[0] == k) return true;
    }
    return false;
  }
  // A nested duplicate matters only inside a list element under a numeric index: "/threats/0/type"
  // counts, while "/threats/0/extra" or "/threats/x/type" is ignored.
  if (t.size() == 3 && is_index(t[1])) {
    if (t[0] == "threats") return t[2] == "type";
    if (t[0] == "redacted_messages") return t[2] == "content";
    if (t[0] == "unscanned") return t[2] == "index" || t[2] == "reason" || t[2] == "detail";
  }
  return false;
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Each reader below fails with the sentence that says how the reply differs from a guard
// response.
Result<std::string> required_string(const Json& object, const char* key, const char* where) {
  // Missing and wrong-typed fields get different sentences; for instance, a null decision reads as
  // "is not a string".
  const Json* v = member(object, key);
  if (!v) return Error(std::string("missing field `") + key + "` in " + where);
  if (!v->is_string()) return Error(std::string("`") + key + "` in " + where + " is not a string");
  return v->get<std::string>();
}

// The list under `key`; nullptr when there is none.
Result<const Json*> list_member(const Json& object, const char* key) {
  // Absent gives nullptr, but a null value is not an array and fails as "is not a list".
  const Json* v = member(object, key);
  if (!v) return nullptr;
  if (!v->is_array()) return Error(std::string("`") + key + "` is not a list");
  return v;
}

Result<std::int64_t> read_index(const Json& object) {
  const Json* v = member(object, "index");
  if (!v) return Error("missing field `index` in an unscanned part");
  // An integer stored as signed is taken as it is; one stored as unsigned is taken only up to
  // INT64_MAX. Any other type, including a float such as 1.0, fails.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return Error("`index` is not a signed 64-bit integer");
}

Result<std::vector<ThreatDetail>> read_threats(const Json& list) {
  std::vector<ThreatDetail> threats;
  threats.reserve(list.size());
  // The first bad element fails the whole list, so no partial list is returned.
  for (const Json& element : list) {
    if (!element.is_object()) return Error("a threat is not an object");
    auto type = required_string(element, "type", "a threat");
    if (!type) return type.error();
    threats.push_back(ThreatDetail{std::move(*type)});
  }
  return threats;
}

Result<std::vector<RedactedMessage>> read_redacted_messages(const Json& list) {
  std::vector<RedactedMessage> messages;
  messages.reserve(list.size());
  for (const Json& element : list) {
    if (!element.is_object()) return Error("a redacted message is not an object");
    RedactedMessage m;
    // A missing content is accepted and leaves the message's default content; only a present
    // non-string value is an error.
    if (const Json* c = member(element, "content")) {
      if (!c->is_string()) return Error("`content` of a redacted message is not a string");
      m.content = c->get<std::string>();
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

Result<std::vector<UnscannedPart>> read_unscanned(const Json& list) {
  std::vector<UnscannedPart> parts;
  parts.reserve(list.size());
  for (const Json& element : list) {
    if (!element.is_object()) return Error("an unscanned part is not an object");
    auto index = read_index(element);
    if (!index) return index.error();
    auto reason = required_string(element, "reason", "an unscanned part");
    if (!reason) return reason.error();
    auto detail = required_string(element, "detail", "an unscanned part");
    if (!detail) return detail.error();
    parts.push_back(UnscannedPart{*index, std::move(*reason), std::move(*detail)});
  }
  return parts;
}

Result<GuardResponse> read_response(const Json& root) {
  // The decision's value is not checked here; any string passes.
  if (!root.is_object()) return Error("the reply is not an object");
  GuardResponse r;
  auto decision = required_string(root, "decision", "the reply");
  if (!decision) return decision.error();
  r.decision = std::move(*decision);
  auto event_id = required_string(root, "event_id", "the reply");
  if (!event_id) return event_id.error();
  r.event_id = std::move(*event_id);

  // An absent or null threat_type leaves it unset.
  if (const Json* v = member(root, "threat_type"); v && !v->is_null()) {
    if (!v->is_string()) return Error("`threat_type` is not a string");
    r.threat_type = v->get<std::string>();
  }

  // Absent threats or unscanned lists are fine, but null is refused, whereas a null
  // redacted_messages below counts as absent.
  auto threats = list_member(root, "threats");
  if (!threats) return threats.error();
  if (*threats != nullptr) {
    auto read = read_threats(**threats);
    if (!read) return read.error();
    r.threats = std::move(*read);
  }

  // Redacted messages are kept only when the key holds a list, so an empty list still sets
  // r.redacted_messages.
  if (const Json* v = member(root, "redacted_messages"); v && !v->is_null()) {
    if (!v->is_array()) return Error("`redacted_messages` is not a list");
    auto read = read_redacted_messages(*v);
    if (!read) return read.error();
    r.redacted_messages = std::move(*read);
  }

  auto unscanned = list_member(root, "unscanned");
  if (!unscanned) return unscanned.error();
  if (*unscanned != nullptr) {
    auto read = read_unscanned(**unscanned);
    if (!read) return read.error();
    r.unscanned = std::move(*read);
  }
  return r;
}

}  // namespace

ParsedReply read_guard_reply(std::string_view body) {
  ParsedReply out;
  auto parsed = read_json(body);
  // Only a body that does not parse as JSON gets not_json.
  if (!parsed.ok()) {
    out.problem = ReplyProblem::not_json;
    out.error = parsed.error().message;
    return out;
  }
  // Set before any further check, so every later failure carries this problem.
  out.problem = ReplyProblem::not_guard_response;
  // Duplicates are checked before any value is read, so a reply with a duplicated known field is
  // refused even if each copy would read well.
  for (const auto& pointer : parsed->duplicate_keys) {
    if (is_known_key(pointer_tokens(pointer))) {
      out.error = "duplicate field at " + pointer;
      return out;
    }
  }
  auto response = read_response(parsed->value);
  if (response) {
    out.response = std::move(*response);
  } else {
    out.error = response.error().message;
  }
  return out;
}

Result<GuardResponse> parse_guard_response(std::string_view body) {
  ParsedReply reply = read_guard_reply(body);
  // Keeps only the message, losing the distinction between not_json and not_guard_response.
  if (reply.response) return std::move(*reply.response);
  return Error(reply.error);
}

GuardVerdict verdict_from_response(GuardResponse response) {
  GuardVerdict v;
  v.decision = std::move(response.decision);
  v.threats.reserve(response.threats.size());
  for (auto& t : response.threats) v.threats.push_back(std::move(t.type));
  // A reply with no threats list but a threat_type still yields one threat; a nonempty list takes
  // precedence over threat_type.
  if (v.threats.empty() && response.threat_type) v.threats.push_back(*response.threat_type);
  v.threat_type = std::move(response.threat_type);
  // An empty event_id leaves the verdict's event_id unset.
  if (!response.event_id.empty()) v.event_id = std::move(response.event_id);
  if (response.redacted_messages) {
    std::vector<std::string> contents;
    contents.reserve(response.redacted_messages->size());
    for (auto& m : *response.redacted_messages) contents.push_back(std::move(m.content));
    v.redacted_messages = std::move(contents);
  }
  v.unscanned = std::move(response.unscanned);
  return v;
}

}  // namespace qvn::guard
