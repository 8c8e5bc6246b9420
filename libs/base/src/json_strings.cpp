#include "json_strings.hpp"

#include <cstdint>
#include <cstring>

#include "qvnimbrel/base/huge_pages.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::json_strings {
namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_surrogate(long unit, long low, long high) {
  return unit >= low && unit <= high;
}

}  // namespace

std::size_t string_end(std::string_view text, std::size_t open) {
  std::size_t from = open + 1;
  for (;;) {
    const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    // Escaped when an odd number of backslashes stands before it.
    std::size_t backslashes = 0;
    while (quote - backslashes > open + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

long hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int d = hex_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

namespace {

bool in(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : static_cast<unsigned char>(0);
  };
  const unsigned char c = byte(at);
  if (in(c, 0xC2, 0xDF)) return in(byte(at + 1), 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return in(byte(at + 1), low, high) && in(byte(at + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return in(byte(at + 1), low, high) && in(byte(at + 2), 0x80, 0xBF) &&
                   in(byte(at + 3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// Eight bytes at a time from `at`: where the first eight-byte word that holds a quotation
// mark, a backslash or a byte outside printable ASCII starts (or the last whole word ends).
std::size_t plain_ascii_words_end(std::string_view s, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (at + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    if ((w & kHighs) != 0) break;
    // Every byte is below 0x80 now, so a byte's difference below has its high bit set exactly
    // when that byte is below 0x20 or is the byte compared with (a borrow reaches only bytes
    // above one that already matched).
    const std::uint64_t below_space = w - kOnes * 0x20;
    const std::uint64_t quote = (w ^ (kOnes * '"')) - kOnes;
    const std::uint64_t backslash = (w ^ (kOnes * '\\')) - kOnes;
    if (((below_space | quote | backslash) & kHighs) != 0) break;
    at += 8;
  }
  return at;
}

}  // namespace

std::vector<ValueString> find_long_value_strings(std::string_view text, std::size_t min_bytes) {
  std::vector<ValueString> out;
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t end = string_end(text, i);
    if (end == std::string_view::npos) break;
    std::size_t next = end;
    while (next < text.size() && is_json_space(text[next])) ++next;
    const bool key = next < text.size() && text[next] == ':';
    if (!key) {
      if (end - i >= min_bytes) out.push_back(ValueString{i, end, ordinal});
      ++ordinal;
    }
    i = end;
  }
  return out;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the content `s` into `sink` (sink(bytes) returns false to stop); false when the
// content is not plainly valid or the sink stopped. `lenient`: a lone surrogate escape and a
// byte sequence that is not UTF-8 give U+FFFD, as in the text replace_odd_text makes.
template <class Sink>
bool decode_into(std::string_view s, bool lenient, Sink&& sink) {
  char utf8[4];
  auto code_point = [&](char32_t cp) {
    std::size_t n = 0;
    if (cp < 0x80) {
      utf8[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      utf8[n++] = static_cast<char>(0xC0 | (cp >> 6));
      utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      utf8[n++] = static_cast<char>(0xE0 | (cp >> 12));
      utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      utf8[n++] = static_cast<char>(0xF0 | (cp >> 18));
      utf8[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return sink(std::string_view(utf8, n));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII goes across whole.
    std::size_t run = plain_ascii_words_end(s, i);
    while (run < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '\\' || c == '"') break;
      ++run;
    }
    if (run > i && !sink(s.substr(i, run - i))) return false;
    i = run;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(s, i);
      if (n == 0 && lenient) {
        (void)text::next_code_point(s, i);  // steps over what text::utf8_lossy replaces
        if (!sink(kReplacement)) return false;
        continue;
      }
      if (n == 0 || !sink(s.substr(i, n))) return false;
      i += n;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) return false;  // a control character or '"'
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        if (!sink(std::string_view(&e, 1))) return false;
        continue;
      case 'b':
        if (!sink("\b")) return false;
        continue;
      case 'f':
        if (!sink("\f")) return false;
        continue;
      case 'n':
        if (!sink("\n")) return false;
        continue;
      case 'r':
        if (!sink("\r")) return false;
        continue;
      case 't':
        if (!sink("\t")) return false;
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    const long unit = hex4(s, i);
    if (unit < 0) return false;
    i += 4;
    if (unit < 0xD800 || unit > 0xDFFF) {
      if (!code_point(static_cast<char32_t>(unit))) return false;
      continue;
    }
    const bool paired = unit <= 0xDBFF && i + 2 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' &&
                        is_surrogate(hex4(s, i + 2), 0xDC00, 0xDFFF);
    if (!paired) {
      // A lone one: what follows it is read on its own.
      if (!lenient || !sink(kReplacement)) return false;
      continue;
    }
    const long low = hex4(s, i + 2);
    i += 6;
    if (!code_point(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_string(std::string_view s, bool lenient) {
  std::string out;
  reserve_huge(out, s.size());  // never longer than its escaped form
  if (!decode_into(s, lenient, [&](std::string_view bytes) {
        out.append(bytes);
        return true;
      })) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::size_t> replacements_in(std::string_view content) {
  std::size_t count = 0;
  // Each U+FFFD reaches the sink whole, on its own or as one well-formed sequence.
  const bool whole = decode_into(content, true, [&](std::string_view bytes) {
    if (bytes == kReplacement) ++count;
    return true;
  });
  if (!whole) return std::nullopt;
  return count;
}

std::optional<bool> decodes_to(std::string_view content, std::string_view value, bool lenient) {
  std::size_t at = 0;
  bool differs = false;
  const bool whole = decode_into(content, lenient, [&](std::string_view bytes) {
    if (value.substr(at, bytes.size()) != bytes) {
      differs = true;
      return false;
    }
    at += bytes.size();
    return true;
  });
  // What was decoded before the decoder stopped reads the same leniently (an odd byte or a
  // lone surrogate escape stops it where it stands), so a difference there is final.
  if (differs) return false;
  if (!whole) return std::nullopt;
  return at == value.size();
}

std::string replace_odd_text(std::string_view text) {
  std::string out = text::is_valid_utf8(text) ? std::string(text) : text::utf8_lossy(text);
  // A backslash stands only inside strings in JSON, so escapes are found without tracking
  // strings; each escape is stepped over whole, so "\\ud83d" is no escape of a surrogate.
  for (std::size_t i = out.find('\\'); i != std::string::npos; i = out.find('\\', i)) {
    if (i + 1 >= out.size() || out[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const long unit = hex4(out, i + 2);
    if (is_surrogate(unit, 0xD800, 0xDBFF) && i + 8 <= out.size() && out[i + 6] == '\\' &&
        out[i + 7] == 'u' && is_surrogate(hex4(out, i + 8), 0xDC00, 0xDFFF)) {
      i += 12;  // a pair
      continue;
    }
    if (is_surrogate(unit, 0xD800, 0xDFFF)) out.replace(i + 2, 4, "fffd");
    i += 2;
  }
  return out;
}

}  // namespace qvn::json_strings
