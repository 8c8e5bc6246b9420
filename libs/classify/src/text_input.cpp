#include "text_input.hpp"

#include <unicode/uchar.h>

#include <cstring>

#include "qvnimbrel/base/text.hpp"

namespace qvn::classify::detail {

std::string_view valid_utf8(std::string_view text, std::string& storage) {
  if (text::is_valid_utf8(text)) return text;
  storage = text::utf8_lossy(text);
  return storage;
}

namespace {

void append_ascii_lower(std::string& out, const unsigned char* p, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  auto* o = reinterpret_cast<unsigned char*>(out.data() + at);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    o[i] = static_cast<unsigned char>(b + ((static_cast<unsigned char>(b - 'A') < 26) << 5));
  }
}

// The offset of the first byte from p[i] on that is not ASCII, or n.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    if (const std::uint64_t high = v & 0x8080808080808080ULL; high != 0) {
      return i + static_cast<std::size_t>(__builtin_ctzll(high)) / 8;
    }
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

bool has_non_ascii(const unsigned char* p, std::size_t n) {
  unsigned char any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= p[i];
  return any >= 0x80;
}

// Full lower-casing through ICU on stretches of words that hold non-ASCII characters;
// ASCII between them is lower-cased in place. The stretches are cut at ASCII white space,
// which is neither cased nor case-ignorable, so the final-sigma context never crosses a cut.
void lower_by_stretches(std::string_view valid, std::string& storage) {
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const std::size_t n = valid.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t k = skip_ascii(p, i, n);
    if (k == n) {
      append_ascii_lower(storage, p + i, n - i);
      break;
    }
    std::size_t begin = k;
    while (begin > i && !is_ascii_white_space(p[begin - 1])) --begin;
    append_ascii_lower(storage, p + i, begin - i);
    std::size_t end = k;
    while (true) {
      while (end < n && !is_ascii_white_space(p[end])) ++end;
      std::size_t word = end;
      while (word < n && is_ascii_white_space(p[word])) ++word;
      std::size_t word_end = word;
      while (word_end < n && !is_ascii_white_space(p[word_end])) ++word_end;
      if (word == word_end || !has_non_ascii(p + word, word_end - word)) break;
      end = word_end;
    }
    storage += text::to_lower(valid.substr(begin, end - begin));
    i = end;
  }
}

}  // namespace

// Without a capital sigma, the only context-dependent mapping, the full lower-case mapping
// is the simple one for every character except U+0130, which becomes i and U+0307.
std::string_view lower_case(std::string_view valid, std::string& storage, bool* same_offsets) {
  storage.clear();
  storage.reserve(valid.size() + valid.size() / 8);
  if (valid.find("\xCE\xA3") != std::string_view::npos) {
    lower_by_stretches(valid, storage);
    if (same_offsets) *same_offsets = false;
    return storage;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const std::size_t n = valid.size();
  std::size_t i = 0;
  bool kept = true;
  while (i < n) {
    const std::size_t k = skip_ascii(p, i, n);
    append_ascii_lower(storage, p + i, k - i);
    if (k == n) break;
    const std::size_t len = utf8_length(p[k]);
    const char32_t cp = utf8_decode(p + k, len);
    const std::size_t at = storage.size();
    if (cp == 0x130) {
      storage += "i\xCC\x87";
    } else {
      text::append_utf8(storage, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
    kept = kept && storage.size() - at == len;
    i = k + len;
  }
  if (same_offsets) *same_offsets = kept;
  return storage;
}

bool is_white_space_non_ascii(char32_t cp) {
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

}  // namespace qvn::classify::detail
