// Exact JSON writer: minimal escaping, shortest round-trip floats, UTF-8 checked.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn {
namespace {

constexpr char kHex[] = "0123456789abcdef";

inline bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// True when one of the 8 bytes of `w` is below 0x20, a quote or a backslash.
inline bool word_needs_escape(std::uint64_t w) {
  // Each constant repeats one byte in all eight lanes, so one subtraction tests every lane at
  // once.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // A byte under 0x20 borrows into its top bit when 0x20 is subtracted, and ~w keeps that bit only
  // for bytes below 0x80, so UTF-8 bytes are never flagged; 0x0a - 0x20 sets bit 7, 0x41 - 0x20
  // does not. A borrow can flag a lane above a real match, but a flag only sends the caller to its
  // byte-by-byte path.
  std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace

// Plain bytes are not copied one at a time: `run` marks where the pending plain stretch began, and
// it goes into `out` in one append when an escape or the end is reached.
void append_json_escaped(std::string& out, std::string_view text) {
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
    // Flush the plain stretch before this byte, then start the next stretch just after it.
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
  // With nothing escaped, the whole text goes out in this single append.
  out.append(data + run, size - run);
}

namespace {

bool write_string(std::string& out, const std::string& s) {
  if (!text::is_valid_utf8(s)) return false;
  // A long string is written into room made for it (and a little more for what follows),
  // not into a buffer that doubles, and copies what it holds, on the way.
  constexpr std::size_t kLong = 64 * 1024;
  // For example, with out at size 100 and capacity 128 and a 1 MiB string, room becomes 1048576 +
  // 65536 + 102 bytes; twice the old capacity is the floor, so many long strings still grow
  // geometrically.
  if (s.size() >= kLong && out.capacity() - out.size() < s.size() + 2) {
    out.reserve(std::max(out.size() + s.size() + s.size() / 16 + 2, 2 * out.capacity()));
  }
  out += '"';
  append_json_escaped(out, s);
  out += '"';
  return true;
}

void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// Recursive: false from any nested string or key stops the whole write at once, leaving `out`
// partly written, which write_with then drops. Non-finite floats are written as null.
bool write_value(std::string& out, const Json& v, int indent, int level) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<Json::number_integer_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<Json::number_unsigned_t>());
      return true;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      out += std::isfinite(d) ? format_double(d) : "null";
      return true;
    }
    case Json::value_t::string:
      return write_string(out, v.get_ref<const std::string&>());
    case Json::value_t::array: {
      const auto& array = v.get_ref<const Json::array_t&>();
      if (array.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& item : array) {
        if (!first) out += ',';
        first = false;
        // With indent 0 the output is compact; with indent 2 each element of a level-1 array
        // starts a new line with four spaces.
        if (indent > 0) newline(out, indent, level + 1);
        if (!write_value(out, item, indent, level + 1)) return false;
      }
      if (indent > 0) newline(out, indent, level);
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      const auto& object = v.get_ref<const Json::object_t&>();
      if (object.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : object) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, indent, level + 1);
        if (!write_string(out, key)) return false;
        out += indent > 0 ? ": " : ":";
        if (!write_value(out, item, indent, level + 1)) return false;
      }
      if (indent > 0) newline(out, indent, level);
      out += '}';
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

Result<std::string> write_with(const Json& value, int indent) {
  std::string out;
  if (!write_value(out, value, indent, 0)) {
    return Error("JSON value holds a string that is not valid UTF-8 or a non-JSON value");
  }
  return out;
}

}  // namespace

// Starts from the shortest round-trip digits in scientific form and places the decimal point
// itself, so each float keeps a fraction or exponent and reads back as a float. Zero is handled
// first, keeping its sign.
std::string format_double(double value) {
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = std::stoi(sci.substr(e + 1));
  int length = static_cast<int>(digits.size());
  // For 1234.5 the scientific text is 1.2345e+03: digits 12345, exponent 3, kk 4, k -1, so the
  // second branch gives 1234.5.
  int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - length;
  // Digits end before the point, for example 100 (digits 1, kk 3, k 2) gives 100.0.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

Result<std::string> write_json(const Json& value) {
  return write_with(value, 0);
}

Result<std::string> write_json_pretty(const Json& value) {
  return write_with(value, 2);
}

}  // namespace qvn
