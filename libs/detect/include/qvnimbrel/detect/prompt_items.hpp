// Prompt items of AI request bodies: one fixed walk over known JSON keys, in two modes.
// Collect mode lists the messages and tool calls; rewrite mode replaces every text the
// walk takes with the result of a caller's text function and writes the body back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"

namespace qvn::detect {

struct PromptItem {
  enum class Kind { message, tool_call };

  Kind kind = Kind::message;
  // Message only: the author's role after normalisation ("user", "assistant", "system",
  // "tool" or whatever role text the body gave).
  std::string role;
  // Message: the text. Tool call: every text leaf of the call joined by "\n" in walk order.
  std::string text;
  // Tool call only: a copy of the call as it stood in the body.
  Json value;

  static PromptItem message(std::string role, std::string text);
  static PromptItem tool_call(std::string text, Json value);
  bool operator==(const PromptItem&) const = default;
};

// How a request body, and JSON text inside its tool calls, is read: what readers elsewhere
// take (a lone surrogate escape, a byte that is not UTF-8 in a string, a leading byte-order
// mark) is read, not refused, so that such a body is inspected like any other. Every copy of
// a repeated key is kept, and the walk takes each one: readers elsewhere keep the first copy
// or the last, so whichever the vendor reads has been inspected (and masked).
inline constexpr JsonReadOptions kBodyReading{.lenient_text = true, .keep_repeated_keys = true};

// Called once for each text the walk takes in rewrite mode; returns its replacement.
using TextFunction = std::function<std::string(std::string_view)>;

// The prompt items of a parsed body in walk order; blank items are dropped. Never fails.
// The deep walk (tool calls, JSON text inside them) is iterative; the shallow part
// recurses at most once per nesting level of the body, which read_json caps at 127.
std::vector<PromptItem> extract_prompt_items(const Json& body);
// The same items, each message text moved out of `body` rather than copied (the strings it
// took are left empty in the body; tool calls are copied as before).
std::vector<PromptItem> take_prompt_items(Json& body);

// Reads `body` as one JSON value (kBodyReading), replaces every text the walk takes by
// `fn(text)` and writes the value back over the body: what the walk left unchanged keeps its
// bytes (escapes and white space included), each changed text is written as write_json
// writes it. Bytes that are not one JSON value (or nested deeper than 127), and a failed
// write, give a copy of the input.
std::string redact_request_body(std::string_view body, const TextFunction& fn);

// The tool-call walk in rewrite mode on its own (role "user", no outer leaves): every
// text leaf of `value` (and every sensitive key or number) is replaced by `fn(text)`.
void rewrite_tool_call(Json& value, const TextFunction& fn);

// A copy of a tool-call value that a reader keeping one copy of each key reads whole: in
// every object, and in JSON text inside its strings, each copy of a repeated key after the
// first is renamed "key (2)", "key (3)" and so on (the first suffix that names no other
// member). Values and their order stay; JSON text inside a string is written over its own
// bytes, and only when a key in it was renamed. For readers elsewhere (the Engine), never
// for the body that goes on to the vendor.
Json with_distinct_keys(const Json& value);

// "user" for nothing or a blank text, "assistant" for exactly "model" (after trimming
// Unicode White_Space), else the trimmed text with its case kept.
std::string normalize_role(const std::string* role);

}  // namespace qvn::detect
