/*
 * UTF-8 helpers: validation, decoding, encoding, lossy repair, character counts, case mapping
 * through an ICU case map, character classes and white-space trimming and splitting.
 * `sequence_length` is the shared check behind `is_valid_utf8`, `next_code_point` and
 * `utf8_lossy`. The trim and split functions step through text with `next_code_point`, so invalid
 * bytes decode as U+FFFD and count as non-white-space. Character classes answer ASCII directly and
 * ask ICU for the rest. Counting and prefix functions look only at whether a byte is a
 * continuation byte.
 */
#include "qvnimbrel/base/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace qvn::text {
namespace {

// Length of the valid UTF-8 sequence starting at s[pos], or 0 when invalid; for an
// invalid sequence `bad` receives the length of its maximal invalid prefix (>= 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
  // Reads bytes as unsigned so lead bytes compare as 0x80..0xFF rather than negative values.
  auto at = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(s[i]); };
  unsigned c = at(pos);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // The narrowed bounds apply to the first continuation byte only. They reject overlong forms (E0
  // below A0, F0 below 90), surrogates (ED above 9F) and values past U+10FFFF (F4 above 8F).
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end is invalid. For a string ending in E2 82, the first
    // continuation passes and sets `bad` to 2, then this check returns 0.
    if (pos + i >= s.size()) return 0;
    unsigned b = at(pos + i);
    unsigned l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counts the lead byte and every continuation accepted so far. For E2 82 41, `bad` is 2, so
    // the 41 is read again as its own character.
    bad = i + 1;
  }
  return need + 1;
}

const UCaseMap* case_map() {
  // Opened once on first use and kept for later calls; if ICU fails, callers get nullptr and
  // `map_case` returns the input unchanged.
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

template <class Fn>
std::string map_case(std::string_view s, Fn fn) {
  const UCaseMap* map = case_map();
  if (map == nullptr || s.empty()) return std::string(s);
  // A first guess of 1.5 times the input plus 16 bytes. On overflow, ICU reports the needed length
  // in `n`, and the second attempt uses exactly that. Any other failure returns the input as it
  // was.
  std::string out(s.size() + s.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                   static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0, bad = 0;
  while (pos < s.size()) {
    // ASCII runs are skipped eight bytes at a time.
    if (pos + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + pos, 8);
      // No byte of the word has its top bit set, so all eight bytes are ASCII.
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t n = sequence_length(s, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  std::size_t bad = 0;
  std::size_t n = sequence_length(s, pos, bad);
  if (n == 0) {
    // Skips the whole invalid prefix and reports U+FFFD, so a loop over the text always advances
    // by at least one byte.
    pos += bad;
    return 0xFFFD;
  }
  auto b = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(s[pos + i]); };
  char32_t cp;
  switch (n) {
    case 1:
      cp = b(0);
      break;
    case 2:
      // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  pos += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // The thresholds pick the encoded length: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0, bad = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      out += s[pos++];
      continue;
    }
    std::size_t n = sequence_length(s, pos, bad);
    if (n == 0) {
      // Each invalid prefix becomes one U+FFFD, written as its three UTF-8 bytes.
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Counts every byte that is not of the form 10xxxxxx. Valid text gives one count per code
    // point, and stray continuation bytes count as nothing.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Returns where character n starts. For "héllo" and n = 2: h at 0, é at 1, A9 skipped, l at
      // 3, so 3. With fewer than n characters, the whole length is returned.
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  return s.substr(0, prefix_bytes(s, n));
}

std::string to_lower(std::string_view s) {
  return map_case(s, ucasemap_utf8ToLower);
}
std::string to_upper(std::string_view s) {
  return map_case(s, ucasemap_utf8ToUpper);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  // Space, plus tab, line feed, vertical tab, form feed and carriage return.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t cp) {
  // OR-ing 0x20 folds 'A' (0x41) to 'a' (0x61). '@' (0x40) becomes 0x60, which falls outside the
  // range.
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}
bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  auto t = u_charType(static_cast<UChar32>(cp));
  // Besides decimal digits, this accepts letter numbers and other numbers, unlike
  // `is_decimal_digit`.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t cp) {
  return is_alphabetic(cp) || is_numeric(cp);
}
bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}
bool is_control(char32_t cp) {
  // C0 controls, DEL and the C1 range.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    // Decodes into a copy, so `pos` moves only past characters that are white space.
    char32_t cp = next_code_point(s, next);
    if (!is_white_space(cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    char32_t cp = next_code_point(s, p);
    if (p != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

// Runs of white space separate words and yield no empty entries: "  a  bc " gives {"a", "bc"}. The
// words are views into `s`.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t next = pos;
    char32_t cp = next_code_point(s, next);
    if (is_white_space(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(s.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos = next;
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  // The width is counted in code points, not display columns. Text that is already wider is
  // returned unchanged, not cut.
  std::size_t n = count_chars(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace qvn::text
