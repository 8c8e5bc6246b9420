/*
 * Computes the eight engineered features of a text in one pass. Invalid UTF-8 is first replaced by
 * valid_utf8. The valid text is then scanned 64 bytes at a time with byte_block where the
 * processor allows it, and the rest character by character. That scan uses lookup tables for ASCII
 * and ICU properties for other characters. Words are the runs between white space, DistinctWords
 * counts how many differ in their bytes, and the ratios are taken over characters.
 */
#include <unicode/uchar.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "byte_blocks.hpp"
#include "engineered.hpp"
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

// Punctuation marks also get kSpecial, since they are neither white space, letters nor digits.
// Lower-case letters get no flag at all.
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

// The punctuation, upper-case, digit and special flags spread into four 16-bit lanes, so
// one addition per character counts all four.
constexpr std::uint64_t packed_flags(std::uint8_t f) {
  // Each 16-bit lane grows by at most one per character, so it cannot overflow if it is unpacked
  // before 65536 characters.
  return std::uint64_t((f & kPunct) != 0) | (std::uint64_t((f & kUpper) != 0) << 16) |
         (std::uint64_t((f & kDigit) != 0) << 32) | (std::uint64_t((f & kSpecial) != 0) << 48);
}

constexpr std::array<std::uint64_t, 128> make_ascii_packed() {
  std::array<std::uint64_t, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = packed_flags(kAsciiClasses[c]);
  return t;
}

constexpr auto kAsciiPacked = make_ascii_packed();

// Non-ASCII characters never get kPunct or kDigit, which matches byte_block. A number character
// counts as neither a digit nor special.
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

// Words of one text: hashed and compared eight bytes at a time. The bytes after a word
// may be read (and masked off) while they lie inside the text.
class TextWords {
 public:
  // Only the end of the text is kept; tail uses it to decide whether an eight-byte read stays
  // inside the text.
  explicit TextWords(std::string_view text)
      : end_(reinterpret_cast<const unsigned char*>(text.data()) + text.size()) {}

  // A fast 64-bit hash of a word, mixed by multiplication.
  std::uint64_t hash(std::string_view word) const {
    const auto* p = reinterpret_cast<const unsigned char*>(word.data());
    std::size_t n = word.size();
    // Seeding with the length separates words that differ only by trailing zero bytes, which
    // tail's zero padding would otherwise hash alike.
    std::uint64_t h = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ULL;
    for (; n >= 8; p += 8, n -= 8) {
      h = (h ^ load8(p)) * 0xFF51AFD7ED558CCDULL;
      h ^= h >> 32;
    }
    h = (h ^ tail(p, n)) * 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 29);
  }

  // Whether two words of the text have the same bytes.
  bool same(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(a.data());
    const auto* q = reinterpret_cast<const unsigned char*>(b.data());
    std::size_t n = a.size();
    for (; n >= 8; p += 8, q += 8, n -= 8) {
      if (load8(p) != load8(q)) return false;
    }
    return tail(p, n) == tail(q, n);
  }

 private:
  static std::uint64_t load8(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }

  // The n < 8 bytes at p, the first in the lowest bits.
  std::uint64_t tail(const unsigned char* p, std::size_t n) const {
    // The early return avoids the shift by 64 that n = 0 would cause below.
    if (n == 0) return 0;
    // With n = 3 the mask keeps the low 24 bits, dropping the text bytes read past the word.
    if (end_ - p >= 8) return load8(p) & (~std::uint64_t(0) >> (64 - 8 * n));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }

  const unsigned char* end_;
};

// Counts distinct words by exact byte comparison: open addressing on the words' hashes,
// grown by doubling so that its size follows the distinct words rather than all words.
class DistinctWords {
 public:
  explicit DistinctWords(std::string_view text) : words_(text), slots_(64), mask_(63) {}

  void add(std::string_view word) {
    // Setting the low bit makes every stored hash non-zero, so a hash of 0 can mark an empty slot.
    const std::uint64_t h = words_.hash(word) | 1;
    std::size_t i = h & mask_;
    while (slots_[i].hash != 0) {
      // A duplicate word returns here without being counted.
      if (slots_[i].hash == h && words_.same(slots_[i].word, word)) return;
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{h, word};
    // The table doubles once more than half its slots are full; for example, the 33rd distinct
    // word grows 64 slots to 128. This keeps probe runs short and always leaves an empty slot that
    // ends the probe loop.
    if (++count_ * 2 > slots_.size()) grow();
  }

  std::size_t count() const { return count_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    // A view into the text, so the text must outlive the counter.
    std::string_view word;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    // After the swap, slots_ is the doubled empty table and old holds the previous entries.
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.hash == 0) continue;
      std::size_t i = slot.hash & mask_;
      while (slots_[i].hash != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  TextWords words_;
  std::vector<Slot> slots_;
  std::size_t mask_;
  std::size_t count_ = 0;
};

}  // namespace

const std::array<std::string_view, 8>& engineered_feature_names() {
  // Listed in the same order as the EngineeredFeature indices.
  static const std::array<std::string_view, 8> names = {
      "char_len",    "word_count",  "avg_word_len",  "punct_ratio",
      "upper_ratio", "digit_ratio", "special_ratio", "repeat_ratio"};
  return names;
}

EngineeredFeatures engineered_features(std::string_view input) {
  std::string storage;
  // storage is handed to valid_utf8 and stays alive until the features are computed.
  return detail::engineered_features_of_valid(detail::valid_utf8(input, storage));
}

namespace detail {

EngineeredFeatures engineered_features_of_valid(std::string_view text,
                                                std::vector<WordSpan>* spans) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();

  std::size_t chars = 0, white = 0, punct = 0, upper = 0, digits = 0, special = 0;
  std::size_t words = 0;
  DistinctWords distinct(text);
  bool in_word = false;
  std::size_t word_start = 0;
  auto end_word = [&](std::size_t end) {
    distinct.add(text.substr(word_start, end - word_start));
    ++words;
    if (spans) spans->push_back({word_start, end});
  };

  std::size_t i = 0;
  if (byte_blocks_supported()) {
    // The loop stops when fewer than 64 bytes remain, because byte_block reads 64.
    while (i + kBlockBytes <= n) {
      const ByteBlock block = byte_block(p + i);
      chars += block.chars;
      white += block.white_count;
      punct += block.punct;
      upper += block.upper;
      digits += block.digit;
      special += block.special;
      std::uint64_t white_bytes = block.white;
      std::size_t next = i + kBlockBytes;
      // Each lead byte in the block is decoded once. byte_block has already counted the block's
      // ASCII bytes and its characters.
      for (std::uint64_t leads = block.leads; leads != 0; leads &= leads - 1) {
        const unsigned at = static_cast<unsigned>(__builtin_ctzll(leads));
        const std::size_t len = utf8_length(p[i + at]);
        const std::uint8_t f = non_ascii_classes(utf8_decode(p + i + at, len));
        upper += (f & kUpper) != 0;
        special += (f & kSpecial) != 0;
        if (f & kWhite) {
          ++white;
          // A non-ASCII white character marks all of its bytes as white, so it splits words the
          // way a space does. For example, len 3 at bit 10 sets bits 10 to 12; bits past 63 are
          // lost.
          white_bytes |= (~std::uint64_t(0) >> (64 - len)) << at;
        }
        // The last character may run past the block: the next block starts after it.
        if (i + at + len > next) next = i + at + len;
      }
      // Every change between white space and other characters starts or ends a word.
      const std::uint64_t white_before = (white_bytes << 1) | (in_word ? 0 : 1);
      // Bit k of white_before says whether byte k-1 was white. Bit 0 stands for the byte before
      // the block, which is white unless a word is open. For "ab c" with no open word, white_bytes
      // 0b0100 and white_before 0b1001 differ at bits 0, 2 and 3. So a word starts at 0, ends at 2
      // and a new one starts at 3.
      for (std::uint64_t changes = white_bytes ^ white_before; changes != 0;
           changes &= changes - 1) {
        const std::size_t at = i + static_cast<unsigned>(__builtin_ctzll(changes));
        if (in_word) {
          end_word(at);
        } else {
          word_start = at;
        }
        in_word = !in_word;
      }
      // next can exceed i + 64 by up to three bytes when a character straddles the block end; its
      // continuation bytes are then not rescanned.
      i = next;
    }
  }

  std::uint64_t packed = 0;
  std::size_t in_packed = 0;
  auto unpack = [&] {
    punct += packed & 0xFFFF;
    upper += (packed >> 16) & 0xFFFF;
    digits += (packed >> 32) & 0xFFFF;
    special += packed >> 48;
    packed = 0;
    in_packed = 0;
  };
  while (i < n) {
    const std::size_t start = i;
    const unsigned char b = p[i];
    bool is_white;
    if (b < 0x80) {
      // kAsciiPacked already holds the four flags for each byte, so one addition counts all of
      // them.
      packed += kAsciiPacked[b];
      is_white = is_ascii_white_space(b);
      i += 1;
    } else {
      const std::size_t len = utf8_length(b);
      const std::uint8_t f = non_ascii_classes(utf8_decode(p + i, len));
      packed += packed_flags(f);
      is_white = (f & kWhite) != 0;
      i += len;
    }
    ++chars;
    // Unpacking at 65535 characters keeps each 16-bit lane from overflowing.
    if (++in_packed == 0xFFFF) unpack();
    if (is_white) {
      ++white;
      if (in_word) {
        // The word ends at the first byte of the white character.
        end_word(start);
        in_word = false;
      }
    } else if (!in_word) {
      in_word = true;
      word_start = start;
    }
  }
  // Flushes counts still held in packed before they are read.
  unpack();
  // A word that runs to the end of the text is closed at n.
  if (in_word) end_word(n);

  EngineeredFeatures x{};
  // An empty text yields all-zero features and so avoids dividing by zero.
  if (chars == 0) return x;
  const double c = static_cast<double>(chars);
  const std::size_t w = words;
  x[kCharLen] = c;
  x[kWordCount] = static_cast<double>(w);
  x[kPunctRatio] = static_cast<double>(punct) / c;
  x[kUpperRatio] = static_cast<double>(upper) / c;
  x[kDigitRatio] = static_cast<double>(digits) / c;
  x[kSpecialRatio] = static_cast<double>(special) / c;
  // A text of only white space has no words, so its average length and repeat ratio stay 0. For
  // "ab  cde", 7 characters with 2 white and 2 words give (7 - 2) / 2 = 2.5.
  if (w > 0) {
    // Every character that is not white space belongs to exactly one word.
    x[kAvgWordLen] = static_cast<double>(chars - white) / static_cast<double>(w);
    // For "to be or not to be", 4 distinct words out of 6 give 1 - 4/6, about 0.33.
    x[kRepeatRatio] = 1.0 - static_cast<double>(distinct.count()) / static_cast<double>(w);
  }
  return x;
}

}  // namespace detail
}  // namespace qvn::classify
