// The Engine's wire records: the guard request (written byte for byte), the guard
// response (read strictly) and the conversion of a response into a verdict.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/detect/redaction.hpp"
#include "qvnimbrel/guard/verdict.hpp"

namespace qvn::guard {

struct GuardMessage {
  std::string role;
  std::string content;

  bool operator==(const GuardMessage&) const = default;
};

// An inline image or audio part of a prompt. `type` is "audio" for "audio/..." media
// types and "image" otherwise; `base64` is the data as the AI request carried it.
struct MediaPart {
  std::string type;
  std::string mime_type;
  std::string base64;

  bool operator==(const MediaPart&) const = default;
};

struct GuardContext {
  // Copies of the tool calls' JSON values, keys in read order, a repeated key renamed apart
  // in each copy after its first (with_distinct_keys).
  std::vector<Json> tool_calls;
};

struct GuardRequest {
  std::vector<GuardMessage> messages;                  // always written
  std::vector<MediaPart> media;                        // written when not empty
  std::optional<GuardContext> context;                 // written when present
  std::vector<detect::DeviceFinding> device_findings;  // written when not empty
};

struct ThreatDetail {
  std::string type;
};

struct RedactedMessage {
  std::string content;
};

struct GuardResponse {
  std::string decision;
  std::string event_id;
  std::optional<std::string> threat_type;
  std::vector<ThreatDetail> threats;
  std::optional<std::vector<RedactedMessage>> redacted_messages;
  std::vector<UnscannedPart> unscanned;
};

// The compact JSON text of a request: the HTTP body and the input of the cache key.
std::string serialize_guard_request(const GuardRequest& request);
// Appends one JSON string (quoted, minimally escaped) to `out`. Invalid UTF-8 is written
// with U+FFFD in place of each bad sequence so the body stays valid JSON.
void append_json_string(std::string& out, std::string_view text);
// Appends a tool-call value compactly; non-finite numbers are written as null.
void append_json_value(std::string& out, const Json& value);

// How a reply body failed to read as a GuardResponse.
enum class ReplyProblem {
  not_json,            // not one well-formed JSON value (an empty body included)
  not_guard_response,  // well-formed JSON of another shape
};

struct ParsedReply {
  std::optional<GuardResponse> response;
  ReplyProblem problem = ReplyProblem::not_json;  // meaningful when response is empty
  std::string error;                              // what was wrong, for diagnostics
};

// Reads the body of a 2xx reply and tells the two kinds of failure apart.
ParsedReply read_guard_reply(std::string_view body);
// The same as a Result (the error text is for diagnostics only).
Result<GuardResponse> parse_guard_response(std::string_view body);

GuardVerdict verdict_from_response(GuardResponse response);

}  // namespace qvn::guard
