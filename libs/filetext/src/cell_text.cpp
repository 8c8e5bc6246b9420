/*
 * Turns workbook cell values into text. Numbers print as exact integers, or as the shortest
 * decimal that reads back the same, written out without an exponent. Booleans become capitalized
 * words, and "_xHHHH_" escapes in strings are decoded. A separate check decides, from a built-in
 * id or a format code, whether a number format shows dates or times. The functions share no state
 * and can be called in any order.
 */
#include "cell_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "qvnimbrel/base/text.hpp"

namespace qvn::filetext {

std::string serial_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form ("-1.25e+19"); they are then
  // written out in full, padded with zeros, as "-12500000000000000000".
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // A conversion error gives "NaN" rather than partial text.
  if (ec != std::errc()) return "NaN";
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // For 1.25e-3 the digits are "125" and point is -2, giving "0.00125". For 1.25e+19 point is 20
  // and count 3, so 17 zeros follow "125". For 1.25e+1 point is 2, so the digits split as "12.5".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

std::string number_text(double value) {
  // The 1e15 bound keeps the cast inside the int64 range. So 42.0 gives "42", and -0.0 gives "0",
  // while 1e15 itself goes to serial_text.
  if (std::isfinite(value) && std::fabs(value) < 1e15 && value == std::trunc(value)) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  return serial_text(value);
}

std::string_view boolean_text(bool value) {
  return value ? "True" : "False";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string unescape_workbook_string(std::string_view text) {
  // With no "_x" anywhere there is nothing to decode, so the text is returned unchanged.
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // An escape is seven characters, "_x", four hex digits and "_". The test i + 6 < size keeps
    // the closing underscore in range, and "_x000D_" decodes to 0x0D.
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      char32_t cp = 0;
      bool hex = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int v = hex_value(text[i + k]);
        if (v < 0) {
          hex = false;
          break;
        }
        cp = cp * 16 + static_cast<char32_t>(v);
      }
      if (hex) {
        // Surrogate code points cannot be written as UTF-8 on their own, so they become U+FFFD.
        qvn::text::append_utf8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? U'\uFFFD' : cp);
        i += 7;
        continue;
      }
    }
    // A non-escape, or an escape with a non-hex digit such as "_x00G1_", copies only this
    // character and rescans from the next one, so the text stays as written.
    out.push_back(text[i++]);
  }
  return out;
}

bool is_date_format(int id, std::string_view code) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
      (id >= 50 && id <= 58)) {
    return true;
  }
  std::size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      // An unclosed quote ends the check as not a date.
      if (close == std::string_view::npos) return false;
      i = close + 1;
    } else if (c == '\\' || c == '_' || c == '*') {
      i += 2;  // an escaped character, or the character that pads or fills
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      // Only brackets holding nothing but h, m or s letters count. Others, such as colors or
      // locale tags, are skipped whole.
      if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos) {
        return true;  // elapsed time, e.g. [h] or [mm]
      }
      i = close + 1;
    } else {
      switch (c) {
        case 'd':
        case 'D':
        case 'm':
        case 'M':
        case 'y':
        case 'Y':
        case 'h':
        case 'H':
        case 's':
        case 'S':
          // The first of these letters found outside quotes, escapes and brackets decides the
          // result. 'm' counts whether it means month or minute.
          return true;
        default:
          ++i;
      }
    }
  }
  return false;
}

}  // namespace qvn::filetext
