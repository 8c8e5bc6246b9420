// Internal: valid UTF-8 input, lower-casing and fast character classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::classify::detail {

// `text` itself when it is valid UTF-8, else its lossy decoding kept in `storage`.
std::string_view valid_utf8(std::string_view text, std::string& storage);

// The full Unicode lower-case mapping of valid UTF-8 (final sigma included), with an
// ASCII fast path. The result lives in `storage`. When `same_offsets` is given, it is set
// to whether every character kept its byte length (so that every character of the result
// starts where its original started).
std::string_view lower_case(std::string_view valid, std::string& storage,
                            bool* same_offsets = nullptr);

// Unicode White_Space for a character outside ASCII.
bool is_white_space_non_ascii(char32_t cp);

// ASCII White_Space: tab, line feed, vertical tab, form feed, carriage return, space.
inline bool is_ascii_white_space(unsigned char b) {
  return b == 0x20 || (b >= 0x09 && b <= 0x0D);
}

// Byte length of the UTF-8 sequence that starts with lead byte `b` (valid UTF-8 only).
inline std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Decodes the character of `len` bytes at `p` (valid UTF-8 only).
inline char32_t utf8_decode(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

}  // namespace qvn::classify::detail
