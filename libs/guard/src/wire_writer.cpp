#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/guard/wire.hpp"

namespace qvn::guard {
namespace {

constexpr char kHex[] = "0123456789abcdef";

inline bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// True when one of the 8 bytes of `w` is below 0x20, a quote or a backslash.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

void append_escaped_valid(std::string& out, std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < size) {
    // Skip eight plain bytes at a time.
    if (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (!word_needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (!needs_escape(c)) {
      ++i;
      continue;
    }
    out.append(data + run, i - run);
    run = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(data + run, size - run);
}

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
  if (text::is_valid_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, text::utf8_lossy(text));
  }
  out += '"';
}

void append_json_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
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
  std::size_t estimate = 64;
  for (const auto& m : request.messages) estimate += m.role.size() + m.content.size() + 32;
  for (const auto& m : request.media) estimate += m.mime_type.size() + m.base64.size() + 48;
  out.reserve(estimate);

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
      out += detect::device_finding_category_name(finding.category);
      out += "\",\"count\":";
      out += std::to_string(static_cast<std::uint32_t>(finding.count));
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace qvn::guard
