#include "unicode_class.hpp"

#include <unicode/uchar.h>

#include <bitset>

namespace qvn::detect::uc {

bool icu_is_word(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  if ((U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0) return true;
  return u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

bool icu_is_digit(char32_t cp) {
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

namespace {

// One bit per Basic Multilingual Plane code point for each property.
struct BmpTables {
  std::bitset<0x10000> word;
  std::bitset<0x10000> digit;
  BmpTables() {
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      word[cp] = icu_is_word(cp);
      digit[cp] = icu_is_digit(cp);
    }
  }
};

const BmpTables& bmp() {
  static const BmpTables tables;
  return tables;
}

}  // namespace

bool is_word_slow(char32_t cp) {
  return cp < 0x10000 ? bmp().word[cp] : icu_is_word(cp);
}

bool is_digit_slow(char32_t cp) {
  return cp < 0x10000 ? bmp().digit[cp] : icu_is_digit(cp);
}

bool is_lowercase(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  return u_isULowercase(static_cast<UChar32>(cp));
}

char32_t decode_slow(std::string_view s, std::size_t pos, std::size_t& len) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(pos);
  std::size_t n = s.size() - pos;
  len = 1;
  auto cont = [&](std::size_t i) { return i < n && (byte(pos + i) & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    len = 2;
    return (char32_t(b & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0xFFFD;
    unsigned char b1 = byte(pos + 1);
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0)) return 0xFFFD;
    len = 3;
    return (char32_t(b & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0xFFFD;
    unsigned char b1 = byte(pos + 1);
    if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90)) return 0xFFFD;
    len = 4;
    return (char32_t(b & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
           (char32_t(byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
  }
  return 0xFFFD;
}

char32_t decode_before(std::string_view s, std::size_t pos) {
  std::size_t start = pos - 1;
  std::size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  std::size_t len = 0;
  char32_t cp = decode(s, start, len);
  return start + len == pos ? cp : 0xFFFD;
}

}  // namespace qvn::detect::uc
