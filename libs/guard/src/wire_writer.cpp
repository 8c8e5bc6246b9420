/*
 * Writes a guard request as JSON by hand, with fields always in the same order: messages, then
 * media, context and device findings, the last three only when present. A given request therefore
 * always gives the same text, which matters where that text is hashed. Tool calls are arbitrary
 * JSON values and are written by the recursive append_json_value. Every string, object keys
 * included, goes through append_json_string. Numbers keep their integer form or are formatted as
 * doubles.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/guard/wire.hpp"

namespace qvn::guard {
namespace {

// Integers are written from their own signed or unsigned form, so no large value passes through a
// double.
void append_number(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    default: {
      double d = value.get<double>();
      // JSON has no NaN or infinity, so such values become null and the output stays parseable.
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        out += format_double(d);
      }
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Text that fails the UTF-8 check is converted before escaping rather than refused, so a prompt
  // with bad bytes still produces a request.
  if (text::is_valid_utf8(text)) {
    append_json_escaped(out, text);
  } else {
    append_json_escaped(out, text::utf8_lossy(text));
  }
  out += '"';
}

void append_json_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // Discarded and binary values have no JSON form and are written as null.
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_number(out, value);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Object members are written in the Json value's own iteration order.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        append_json_value(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

std::string serialize_guard_request(const GuardRequest& request) {
  std::string out;
  // A rough size estimate so that out rarely reallocates while appending large content and base64.
  // The 32 and 48 cover keys and punctuation; escapes can still exceed it, which costs only a
  // regrowth.
  std::size_t estimate = 64;
  for (const auto& m : request.messages) estimate += m.role.size() + m.content.size() + 32;
  for (const auto& m : request.media) estimate += m.mime_type.size() + m.base64.size() + 48;
  out.reserve(estimate);

  // Messages are always written, even as an empty list.
  out += "{\"messages\":[";
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":";
    append_json_string(out, request.messages[i].role);
    out += ",\"content\":";
    append_json_string(out, request.messages[i].content);
    out += '}';
  }
  out += ']';

  if (!request.media.empty()) {
    out += ",\"media\":[";
    for (std::size_t i = 0; i < request.media.size(); ++i) {
      const MediaPart& part = request.media[i];
      if (i > 0) out += ',';
      out += "{\"type\":";
      append_json_string(out, part.type);
      out += ",\"mime_type\":";
      append_json_string(out, part.mime_type);
      out += ",\"base64\":";
      append_json_string(out, part.base64);
      out += '}';
    }
    out += ']';
  }

  if (request.context) {
    out += ",\"context\":{\"tool_calls\":[";
    for (std::size_t i = 0; i < request.context->tool_calls.size(); ++i) {
      if (i > 0) out += ',';
      append_json_value(out, request.context->tool_calls[i]);
    }
    out += "]}";
  }

  if (!request.device_findings.empty()) {
    out += ",\"device_findings\":[";
    for (std::size_t i = 0; i < request.device_findings.size(); ++i) {
      const auto& finding = request.device_findings[i];
      if (i > 0) out += ',';
      out += "{\"category\":\"";
      // The category name is inserted between literal quotes without escaping.
      out += detect::device_finding_category_name(finding.category);
      out += "\",\"count\":";
      // The count is written as an unsigned 32-bit number.
      out += std::to_string(static_cast<std::uint32_t>(finding.count));
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace qvn::guard
