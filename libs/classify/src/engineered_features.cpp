#include <unicode/uchar.h>

#include <array>
#include <bit>
#include <string>
#include <vector>

#include "feature_keys.hpp"
#include "qvnimbrel/classify/features.hpp"
#include "text_input.hpp"

namespace qvn::classify {
namespace {

enum : std::uint8_t {
  kWhite = 1,
  kPunct = 2,
  kUpper = 4,
  kDigit = 8,
  kSpecial = 16,
};

constexpr std::array<std::uint8_t, 128> make_ascii_classes() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool white = c == 0x20 || (c >= 0x09 && c <= 0x0D);
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    std::uint8_t f = 0;
    if (white) f |= kWhite;
    if (upper) f |= kUpper;
    if (digit) f |= kDigit;
    if (!white && !upper && !lower && !digit) f |= kSpecial;
    t[c] = f;
  }
  for (char c : std::string_view(".,;:!?'\"()[]{}-")) t[static_cast<unsigned char>(c)] |= kPunct;
  return t;
}

constexpr auto kAsciiClasses = make_ascii_classes();

std::uint8_t non_ascii_classes(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  std::uint8_t f = 0;
  const bool white = u_isUWhiteSpace(c);
  if (white) f |= kWhite;
  if (u_isUUppercase(c)) f |= kUpper;
  if (!white && !u_isUAlphabetic(c)) {
    const auto type = u_charType(c);
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) {
      f |= kSpecial;
    }
  }
  return f;
}

// Counts distinct words by exact byte comparison (open addressing on their hashes).
class DistinctWords {
 public:
  explicit DistinctWords(std::size_t expected) {
    std::size_t cap = std::bit_ceil(expected * 2 + 16);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }

  void add(std::string_view word) {
    const std::uint64_t h = detail::fnv_continue(detail::kFnvOffset, word) | 1;
    std::size_t i = static_cast<std::size_t>(h ^ (h >> 29)) & mask_;
    while (slots_[i].hash != 0) {
      if (slots_[i].hash == h && slots_[i].word == word) return;
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{h, word};
    ++count_;
  }

  std::size_t count() const { return count_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view word;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

const std::array<std::string_view, 8>& engineered_feature_names() {
  static const std::array<std::string_view, 8> names = {
      "char_len",    "word_count",  "avg_word_len",  "punct_ratio",
      "upper_ratio", "digit_ratio", "special_ratio", "repeat_ratio"};
  return names;
}

EngineeredFeatures engineered_features(std::string_view input) {
  std::string storage;
  const std::string_view text = detail::valid_utf8(input, storage);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();

  std::size_t chars = 0, white = 0, punct = 0, upper = 0, digits = 0, special = 0;
  std::vector<std::string_view> words;
  bool in_word = false;
  std::size_t word_start = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    const unsigned char b = p[i];
    std::uint8_t f;
    if (b < 0x80) {
      f = kAsciiClasses[b];
      i += 1;
    } else {
      const std::size_t len = detail::utf8_length(b);
      f = non_ascii_classes(detail::utf8_decode(p + i, len));
      i += len;
    }
    ++chars;
    white += (f & kWhite) != 0;
    punct += (f & kPunct) != 0;
    upper += (f & kUpper) != 0;
    digits += (f & kDigit) != 0;
    special += (f & kSpecial) != 0;
    if (f & kWhite) {
      if (in_word) {
        words.push_back(text.substr(word_start, start - word_start));
        in_word = false;
      }
    } else if (!in_word) {
      in_word = true;
      word_start = start;
    }
  }
  if (in_word) words.push_back(text.substr(word_start));

  EngineeredFeatures x{};
  if (chars == 0) return x;
  const double c = static_cast<double>(chars);
  const std::size_t w = words.size();
  x[kCharLen] = c;
  x[kWordCount] = static_cast<double>(w);
  x[kPunctRatio] = static_cast<double>(punct) / c;
  x[kUpperRatio] = static_cast<double>(upper) / c;
  x[kDigitRatio] = static_cast<double>(digits) / c;
  x[kSpecialRatio] = static_cast<double>(special) / c;
  if (w > 0) {
    // Every character that is not white space belongs to exactly one word.
    x[kAvgWordLen] = static_cast<double>(chars - white) / static_cast<double>(w);
    DistinctWords distinct(w);
    for (std::string_view word : words) distinct.add(word);
    x[kRepeatRatio] = 1.0 - static_cast<double>(distinct.count()) / static_cast<double>(w);
  }
  return x;
}

}  // namespace qvn::classify
