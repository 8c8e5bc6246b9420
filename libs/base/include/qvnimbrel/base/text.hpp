// Unicode text helpers (UTF-8 in std::string). Locale independent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
// On invalid input returns U+FFFD and advances over one maximal invalid subsequence.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Lossy decoding: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of code points (Unicode scalar values) of valid UTF-8.
std::size_t count_chars(std::string_view s);
// The byte length of the first `n` code points (the whole string when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n);
// The first `n` code points.
std::string_view take_chars(std::string_view s, std::size_t n);

// Full Unicode case mapping, locale independent (final sigma handled).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// ASCII-only case mapping and comparison.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Character properties.
bool is_white_space(char32_t cp);    // Unicode White_Space
bool is_alphabetic(char32_t cp);     // Unicode Alphabetic
bool is_numeric(char32_t cp);        // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp);   // alphabetic or numeric
bool is_decimal_digit(char32_t cp);  // general category Nd
bool is_control(char32_t cp);        // general category Cc

// Trimming and splitting on Unicode White_Space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::vector<std::string_view> split_white_space(std::string_view s);

// Pads `s` with spaces on the right to `width` characters (not bytes).
std::string pad_right(std::string_view s, std::size_t width);

}  // namespace qvn::text
