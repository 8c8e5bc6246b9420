// Vectorised searches for the first byte of a small class (SSE2, part of every x86-64).
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvn::detect::bytes {

// The first index >= i of a byte for which `scalar(byte)` holds, or n. `vector(v)` gives
// the same test for 16 bytes at once as a movemask.
template <class Scalar, class Vector>
inline std::size_t find_first(const char* p, std::size_t i, std::size_t n, Scalar scalar,
                              Vector vector) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    int mask = vector(v);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && !scalar(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// An ASCII digit or any byte >= 0x80; with `signs`, also '+' and '('.
template <bool signs>
inline std::size_t find_digit_or_non_ascii(const char* p, std::size_t i, std::size_t n) {
  auto scalar = [](unsigned char b) {
    return (b >= '0' && b <= '9') || b >= 0x80 || (signs && (b == '+' || b == '('));
  };
#if defined(__SSE2__)
  auto vector = [](__m128i v) {
    const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));
    // '0'..'9' with the sign bit flipped are -80..-71 as signed bytes.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(flipped, _mm_set1_epi8(-81)),
                                        _mm_cmplt_epi8(flipped, _mm_set1_epi8(-70)));
    int mask = _mm_movemask_epi8(digit) | _mm_movemask_epi8(v);
    if (signs) {
      mask |= _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('('))));
    }
    return mask;
  };
#else
  auto vector = [](int) { return 0; };
#endif
  return find_first(p, i, n, scalar, vector);
}

// '-', '_' or 'K': every key shape of the secret expression has one in its first five bytes.
inline std::size_t find_secret_anchor(const char* p, std::size_t i, std::size_t n) {
  auto scalar = [](unsigned char b) { return b == '-' || b == '_' || b == 'K'; };
#if defined(__SSE2__)
  auto vector = [](__m128i v) {
    return _mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')), _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8('K'))));
  };
#else
  auto vector = [](int) { return 0; };
#endif
  return find_first(p, i, n, scalar, vector);
}

}  // namespace qvn::detect::bytes
