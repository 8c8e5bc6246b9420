// Character classes of the redaction scanners: Unicode word characters and decimal digits
// over UTF-8, with ASCII fast paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvn::detect::uc {

// Alphabetic, M (Mn, Mc, Me), Nd, Pc or Join_Control. Basic Multilingual Plane code
// points are answered from tables built once from ICU; others ask ICU.
bool is_word_slow(char32_t cp);
// General category Nd.
bool is_digit_slow(char32_t cp);
// The same two properties straight from ICU (the tables are checked against these).
bool icu_is_word(char32_t cp);
bool icu_is_digit(char32_t cp);
// Unicode Lowercase property.
bool is_lowercase(char32_t cp);

inline bool is_ascii_word(unsigned char b) {
  return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || b == '_';
}
inline bool is_ascii_digit(unsigned char b) {
  return b >= '0' && b <= '9';
}
inline bool is_ascii_alpha(unsigned char b) {
  return (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
}

inline bool is_word(char32_t cp) {
  return cp < 0x80 ? is_ascii_word(static_cast<unsigned char>(cp)) : is_word_slow(cp);
}
inline bool is_digit(char32_t cp) {
  return cp < 0x80 ? is_ascii_digit(static_cast<unsigned char>(cp)) : is_digit_slow(cp);
}

// Decodes the code point starting at `pos` (pos < s.size()) and sets `len` to its byte
// length. A byte that does not start a valid sequence gives U+FFFD with length 1.
char32_t decode_slow(std::string_view s, std::size_t pos, std::size_t& len);
inline char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  return decode_slow(s, pos, len);
}

// The code point that ends at `pos` (pos > 0).
char32_t decode_before(std::string_view s, std::size_t pos);

// Whether the character ending at `pos` is a word character (false at the text start).
inline bool word_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return false;
  unsigned char b = static_cast<unsigned char>(s[pos - 1]);
  if (b < 0x80) return is_ascii_word(b);
  return is_word(decode_before(s, pos));
}
// Whether the character starting at `pos` is a word character (false at the text end).
inline bool word_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return false;
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return is_ascii_word(b);
  std::size_t len = 0;
  return is_word(decode_slow(s, pos, len));
}
// A Unicode word boundary at `pos`.
inline bool is_boundary(std::string_view s, std::size_t pos) {
  return word_before(s, pos) != word_at(s, pos);
}

// If a decimal digit starts at `pos`, sets `len` and returns true.
inline bool digit_at(std::string_view s, std::size_t pos, std::size_t& len) {
  if (pos >= s.size()) return false;
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    len = 1;
    return is_ascii_digit(b);
  }
  return is_digit_slow(decode_slow(s, pos, len));
}

}  // namespace qvn::detect::uc
