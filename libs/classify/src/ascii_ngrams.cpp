/*
 * Computes the masked c3, c4 and c5 hash indices of ASCII runs, eight key ends per block, with
 * either AVX2 or a scalar loop, chosen once per process. Both routines stop before a block that
 * holds a byte of 0x80 or more or that reaches past n. Both write each block's 24 indices in the
 * same order, so results do not depend on the processor.
 */
#include "ascii_ngrams.hpp"

#include <immintrin.h>

#include <cstring>

#include "feature_keys.hpp"

namespace qvn::classify::detail {
namespace {

#define QVN_AVX2 __attribute__((target("avx2")))

// Zero-extends the eight bytes at p into 32-bit lanes, so lane j holds p[j].
QVN_AVX2 inline __m256i widen(const unsigned char* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// One FNV-1a round per lane. The 32-bit multiply keeps only the low half of the product, and that
// equals the low bits of the 64-bit hash, which are all the mask keeps.
QVN_AVX2 inline __m256i step(__m256i h, __m256i b, __m256i prime) {
  return _mm256_mullo_epi32(_mm256_xor_si256(h, b), prime);
}

QVN_AVX2 std::size_t ascii_ngram_blocks_avx2(const unsigned char* p, std::size_t i, std::size_t n,
                                             std::uint32_t mask, std::uint32_t* out,
                                             std::size_t max_blocks) {
  const __m256i prime = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(kFnvPrime)));
  const __m256i seed3 = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(kC3Seed)));
  const __m256i seed4 = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(kC4Seed)));
  const __m256i seed5 = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(kC5Seed)));
  const __m256i vmask = _mm256_set1_epi32(static_cast<int>(mask));
  const std::size_t begin = i;
  for (std::size_t block = 0; block < max_blocks && i + 8 <= n; ++block) {
    std::uint64_t bytes;
    std::memcpy(&bytes, p + i, 8);
    if (bytes & 0x8080808080808080ULL) break;
    // Lane j holds the keys that end after byte i + j; b_k is the byte k places before
    // that end.
    const __m256i b5 = widen(p + i - 4), b4 = widen(p + i - 3), b3 = widen(p + i - 2);
    const __m256i b2 = widen(p + i - 1), b1 = widen(p + i);
    // Each hash takes its bytes oldest first: c5 from b5, c4 from b4 and c3 from b3, each through
    // b1. The rounds are interleaved only across hashes. In lane 2, for example, the c5 key is
    // p[i-2..i+2].
    __m256i h5 = step(seed5, b5, prime);
    __m256i h4 = step(seed4, b4, prime);
    h5 = step(h5, b4, prime);
    __m256i h3 = step(seed3, b3, prime);
    h4 = step(h4, b3, prime);
    h5 = step(h5, b3, prime);
    h3 = step(h3, b2, prime);
    h4 = step(h4, b2, prime);
    h5 = step(h5, b2, prime);
    h3 = step(h3, b1, prime);
    h4 = step(h4, b1, prime);
    h5 = step(h5, b1, prime);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_and_si256(h3, vmask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_and_si256(h4, vmask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_and_si256(h5, vmask));
    out += 24;
    i += 8;
  }
  return i - begin;
}

}  // namespace

std::size_t ascii_ngram_blocks_portable(const unsigned char* p, std::size_t i, std::size_t n,
                                        std::uint32_t mask, std::uint32_t* out,
                                        std::size_t max_blocks) {
  const std::size_t begin = i;
  for (std::size_t block = 0; block < max_blocks && i + 8 <= n; ++block) {
    std::uint64_t bytes;
    std::memcpy(&bytes, p + i, 8);
    if (bytes & 0x8080808080808080ULL) break;
    for (std::size_t j = 0; j < 8; ++j) {
      const unsigned char* end = p + i + j + 1;
      // end is one past byte i+j, so the c3 key is p[i+j-2..i+j], the same bytes as lane j of the
      // AVX2 routine.
      out[j] = static_cast<std::uint32_t>(fnv_continue(kC3Seed, end - 3, 3)) & mask;
      out[8 + j] = static_cast<std::uint32_t>(fnv_continue(kC4Seed, end - 4, 4)) & mask;
      out[16 + j] = static_cast<std::uint32_t>(fnv_continue(kC5Seed, end - 5, 5)) & mask;
    }
    out += 24;
    i += 8;
  }
  return i - begin;
}

std::size_t ascii_ngram_blocks(const unsigned char* p, std::size_t i, std::size_t n,
                               std::uint32_t mask, std::uint32_t* out, std::size_t max_blocks) {
  // Checked once on the first call; later calls reuse the answer.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? ascii_ngram_blocks_avx2(p, i, n, mask, out, max_blocks)
              : ascii_ngram_blocks_portable(p, i, n, mask, out, max_blocks);
}

}  // namespace qvn::classify::detail
