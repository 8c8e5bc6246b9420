// Exact JSON writer: minimal escaping, shortest round-trip floats, UTF-8 checked.
#include <charconv>
#include <cmath>
#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn {
namespace {

bool write_string(std::string& out, const std::string& s) {
  if (!text::is_valid_utf8(s)) return false;
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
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
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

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
  int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - length;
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
