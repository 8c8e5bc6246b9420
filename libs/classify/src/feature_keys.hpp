// Internal: walks the feature keys of a lower-cased text and hands each key's 64-bit
// FNV-1a hash to a sink. Keys are never materialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "byte_blocks.hpp"
#include "text_input.hpp"

namespace qvn::classify::detail {

inline constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
inline constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

constexpr std::uint64_t fnv_continue(std::uint64_t h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

constexpr std::uint64_t fnv_continue(std::uint64_t h, std::string_view s) {
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// Hash states after the family prefix and its NUL separator.
inline constexpr std::uint64_t kWordSeed = fnv_continue(kFnvOffset, std::string_view("w1\0", 3));
inline constexpr std::uint64_t kPairSeed = fnv_continue(kFnvOffset, std::string_view("w2\0", 3));
inline constexpr std::uint64_t kC3Seed = fnv_continue(kFnvOffset, std::string_view("c3\0", 3));
inline constexpr std::uint64_t kC4Seed = fnv_continue(kFnvOffset, std::string_view("c4\0", 3));
inline constexpr std::uint64_t kC5Seed = fnv_continue(kFnvOffset, std::string_view("c5\0", 3));

// Calls sink(hash) for every word and every adjacent word pair of `lowered` (valid UTF-8),
// words being the pieces between runs of White_Space characters. With `blocks` (only where
// byte_blocks_supported()), word boundaries are found 64 bytes at a time.
// Hands the word key of each word, in order, and the pair key of each word with the one
// before it to a sink.
template <class Sink>
class WordKeys {
 public:
  WordKeys(const unsigned char* text, Sink& sink) : p_(text), sink_(sink) {}

  void operator()(std::size_t begin, std::size_t end) {
    // The word key, the pair key with the previous word, and the prefix of the next pair
    // key are three independent hash chains over the same bytes: one interleaved loop.
    std::uint64_t word = kWordSeed, pair = pair_prefix_, next = kPairSeed;
    for (std::size_t k = begin; k < end; ++k) {
      word = (word ^ p_[k]) * kFnvPrime;
      pair = (pair ^ p_[k]) * kFnvPrime;
      next = (next ^ p_[k]) * kFnvPrime;
    }
    sink_(word);
    if (have_prev_) sink_(pair);
    have_prev_ = true;
    pair_prefix_ = (next ^ 0x20) * kFnvPrime;
  }

 private:
  const unsigned char* p_;
  Sink& sink_;
  bool have_prev_ = false;
  std::uint64_t pair_prefix_ = 0;  // hash of "w2", NUL, the previous word and a space
};

template <class Sink>
void visit_word_hashes(std::string_view lowered, Sink&& sink, bool blocks = false) {
  const auto* p = reinterpret_cast<const unsigned char*>(lowered.data());
  const std::size_t n = lowered.size();
  bool in_word = false;
  std::size_t word_start = 0;
  WordKeys<std::remove_reference_t<Sink>> emit_word(p, sink);

  std::size_t i = 0;
  if (blocks) {
    while (i + kBlockBytes <= n) {
      const ByteBlock block = byte_block(p + i);
      std::uint64_t white = block.white;
      std::size_t next = i + kBlockBytes;
      for (std::uint64_t leads = block.leads; leads != 0; leads &= leads - 1) {
        const unsigned at = static_cast<unsigned>(__builtin_ctzll(leads));
        const std::size_t len = utf8_length(p[i + at]);
        if (is_white_space_non_ascii(utf8_decode(p + i + at, len))) {
          white |= (~std::uint64_t(0) >> (64 - len)) << at;
        }
        // The last character may run past the block: the next block starts after it.
        if (i + at + len > next) next = i + at + len;
      }
      // Every change between white space and other characters starts or ends a word.
      const std::uint64_t white_before = (white << 1) | (in_word ? 0 : 1);
      for (std::uint64_t changes = white ^ white_before; changes != 0; changes &= changes - 1) {
        const std::size_t at = i + static_cast<unsigned>(__builtin_ctzll(changes));
        if (in_word) {
          emit_word(word_start, at);
        } else {
          word_start = at;
        }
        in_word = !in_word;
      }
      i = next;
    }
  }
  while (i < n) {
    const std::size_t start = i;
    const unsigned char b = p[i];
    bool white;
    if (b < 0x80) {
      white = is_ascii_white_space(b);
      i += 1;
    } else {
      const std::size_t len = utf8_length(b);
      white = is_white_space_non_ascii(utf8_decode(p + i, len));
      i += len;
    }
    if (white) {
      if (in_word) {
        emit_word(word_start, start);
        in_word = false;
      }
    } else if (!in_word) {
      in_word = true;
      word_start = start;
    }
  }
  if (in_word) emit_word(word_start, n);
}

// Never takes a block: every n-gram goes through the scalar path.
struct NoAsciiBlocks {
  std::size_t operator()(const unsigned char*, std::size_t, std::size_t) const { return 0; }
};

// Calls sink(hash) for every run of 3, 4 and 5 consecutive characters of `lowered` (valid
// UTF-8). Where the four characters before byte i and the eight bytes from i are all
// ASCII, blocks(p, i, n) may handle the n-grams ending inside the next bytes itself and
// return how many bytes it covered (a multiple of 8, or 0 to decline).
template <class Sink, class Blocks = NoAsciiBlocks>
void visit_ngram_hashes(std::string_view lowered, Sink&& sink, Blocks&& blocks = {}) {
  const auto* p = reinterpret_cast<const unsigned char*>(lowered.data());
  const std::size_t n = lowered.size();
  std::size_t starts[8] = {};  // byte starts of the last characters, by character number
  std::size_t chars = 0;
  std::size_t ascii_run = 0;  // consecutive single-byte characters ending here
  std::size_t i = 0;
  while (i < n) {
    if (ascii_run >= 4 && i + 8 <= n) {
      const std::size_t covered = blocks(p, i, n);
      if (covered > 0) {
        for (std::size_t j = 0; j < 8; ++j)
          starts[(chars + covered - 8 + j) & 7] = i + covered - 8 + j;
        chars += covered;
        ascii_run += covered;
        i += covered;
        continue;
      }
    }
    const std::size_t start = i;
    const unsigned char b = p[i];
    i += utf8_length(b);
    starts[chars & 7] = start;
    ++chars;
    ascii_run = b < 0x80 ? ascii_run + 1 : 0;
    if (ascii_run >= 5) {
      // The last five characters are single bytes: three independent unrolled chains.
      const unsigned char* e = p + i;
      std::uint64_t h3 = kC3Seed, h4 = kC4Seed, h5 = kC5Seed;
      h5 = (h5 ^ e[-5]) * kFnvPrime;
      h4 = (h4 ^ e[-4]) * kFnvPrime;
      h5 = (h5 ^ e[-4]) * kFnvPrime;
      h3 = (h3 ^ e[-3]) * kFnvPrime;
      h4 = (h4 ^ e[-3]) * kFnvPrime;
      h5 = (h5 ^ e[-3]) * kFnvPrime;
      h3 = (h3 ^ e[-2]) * kFnvPrime;
      h4 = (h4 ^ e[-2]) * kFnvPrime;
      h5 = (h5 ^ e[-2]) * kFnvPrime;
      h3 = (h3 ^ e[-1]) * kFnvPrime;
      h4 = (h4 ^ e[-1]) * kFnvPrime;
      h5 = (h5 ^ e[-1]) * kFnvPrime;
      sink(h3);
      sink(h4);
      sink(h5);
    } else if (chars >= 3) {
      const std::size_t s3 = starts[(chars - 3) & 7];
      sink(fnv_continue(kC3Seed, p + s3, i - s3));
      if (chars >= 4) {
        const std::size_t s4 = starts[(chars - 4) & 7];
        sink(fnv_continue(kC4Seed, p + s4, i - s4));
        if (chars >= 5) {
          const std::size_t s5 = starts[(chars - 5) & 7];
          sink(fnv_continue(kC5Seed, p + s5, i - s5));
        }
      }
    }
  }
}

// Calls sink(hash) once per key of `lowered` (valid UTF-8): every word, every adjacent
// word pair, and every run of 3, 4 and 5 consecutive characters.
template <class Sink>
void visit_feature_hashes(std::string_view lowered, Sink&& sink) {
  visit_word_hashes(lowered, sink);
  visit_ngram_hashes(lowered, sink);
}

// Reduces a key hash to a feature index of a space of `dims` indices (dims > 0).
inline std::uint64_t reduce_index(std::uint64_t hash, std::uint64_t dims) {
  return (dims & (dims - 1)) == 0 ? (hash & (dims - 1)) : (hash % dims);
}

}  // namespace qvn::classify::detail
