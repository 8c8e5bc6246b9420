/*
 * Classifies 64 bytes of valid UTF-8 per call with AVX2. Each 32-byte half yields per-byte masks,
 * and byte_block joins the halves so that bit k means byte k. Most masks are then reduced to
 * counts with popcnt. byte_blocks_supported caches the processor check, and callers must consult
 * it before calling byte_block.
 */
#include "byte_blocks.hpp"

#include <immintrin.h>

namespace qvn::classify::detail {
namespace {

#define QVN_AVX2 __attribute__((target("avx2,popcnt")))

// Bytes of v in [low, low + span], as 0xFF lanes.
QVN_AVX2 inline __m256i in_range(__m256i v, char low, char span) {
  // Unsigned wrap-around pushes bytes below low above span, so min(d, span) equals d only inside
  // the range. With low '0' and span 9, '5' gives d = 5 and passes, while '/' gives d = 0xFF and
  // fails.
  const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8(low));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(span)), d);
}

QVN_AVX2 inline std::uint32_t bits(__m256i m) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}

struct HalfMasks {
  std::uint32_t white, non_ascii, continuation, punct, upper, digit, special;
};

QVN_AVX2 inline HalfMasks half_masks(const unsigned char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i white =
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')), in_range(v, 0x09, 4));
  const __m256i upper = in_range(v, 'A', 25);
  const __m256i lower = in_range(v, 'a', 25);
  const __m256i digit = in_range(v, '0', 9);
  // Punctuation by nibbles: a byte is in the set when the entries of the table of its low
  // nibble and of its high nibble share a bit. Bit 1: high nibble 2 (! " ' ( ) , - .);
  // bit 2: high nibble 3 (: ; ?); bit 4: high nibbles 5 and 7 ([ ] { }).
  const __m256i low_table = _mm256_setr_epi8(0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 2, 6, 1, 5, 1, 2,  //
                                             0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 2, 6, 1, 5, 1, 2);
  const __m256i high_table = _mm256_setr_epi8(0, 0, 1, 2, 0, 4, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 0, 1, 2, 0, 4, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // shuffle_epi8 looks up within each 128-bit lane, which is why each table is written twice.
  const __m256i low_bits = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble));
  // The 16-bit shift drags bits of the neighbouring byte into the high nibble; the 0x0F mask
  // removes them.
  const __m256i high_bits =
      _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  // The inner compare marks lanes whose two table entries share no bit, and the outer compare
  // inverts that.
  const __m256i punct = _mm256_cmpeq_epi8(
      _mm256_cmpeq_epi8(_mm256_and_si256(low_bits, high_bits), _mm256_setzero_si256()),
      _mm256_setzero_si256());
  // As signed bytes, continuation bytes 0x80-0xBF are the ones below -64.
  const __m256i continuation = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), v);
  HalfMasks h;
  h.white = bits(white);
  // movemask takes each byte's top bit, which is set exactly for the non-ASCII bytes.
  h.non_ascii = bits(v);
  h.continuation = bits(continuation);
  h.punct = bits(punct);
  h.upper = bits(upper);
  h.digit = bits(digit);
  // Lower-case letters and non-ASCII bytes are excluded, so special covers only the remaining
  // ASCII bytes.
  h.special = ~(h.white | bits(upper) | bits(lower) | h.digit | h.non_ascii);
  return h;
}

QVN_AVX2 inline std::uint64_t join(std::uint32_t low, std::uint32_t high) {
  return std::uint64_t(low) | (std::uint64_t(high) << 32);
}

QVN_AVX2 inline std::uint32_t count(std::uint64_t mask) {
  return static_cast<std::uint32_t>(_mm_popcnt_u64(mask));
}

}  // namespace

bool byte_blocks_supported() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return supported;
}

QVN_AVX2 ByteBlock byte_block(const unsigned char* p) {
  const HalfMasks a = half_masks(p), b = half_masks(p + 32);
  ByteBlock block;
  block.white = join(a.white, b.white);
  const std::uint64_t non_ascii = join(a.non_ascii, b.non_ascii);
  const std::uint64_t continuation = join(a.continuation, b.continuation);
  block.leads = non_ascii & ~continuation;
  // In valid UTF-8 every byte except a continuation byte starts a character. For example, 60 ASCII
  // bytes plus one four-byte character give 64 - 3 = 61.
  block.chars = kBlockBytes - count(continuation);
  // Only ASCII white space is counted here, and punct, upper, digit and special are ASCII-only
  // too; the caller adds the non-ASCII classes itself.
  block.white_count = count(block.white);
  block.punct = count(join(a.punct, b.punct));
  block.upper = count(join(a.upper, b.upper));
  block.digit = count(join(a.digit, b.digit));
  block.special = count(join(a.special, b.special));
  return block;
}

}  // namespace qvn::classify::detail
