// Internal: n-gram indices of runs of ASCII text, eight positions at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn::classify::detail {

// For at most `max_blocks` blocks of eight bytes from p[i] on, while each block is ASCII and
// lies before n: writes the indices (hash & mask) of the c3, c4 and c5 keys that end after
// each of the block's bytes to out (24 per block, in any order). The four bytes before p[i]
// must be ASCII; mask must fit 32 bits (the low bits of FNV-1a depend only on low bits).
// Returns the number of bytes covered. The indices are written in a fixed order (a block's
// c3 keys by end, then its c4 keys, then its c5 keys), the same on every processor: the
// scorer sums in the order keys are first seen, so its scores do not depend on AVX2.
std::size_t ascii_ngram_blocks(const unsigned char* p, std::size_t i, std::size_t n,
                               std::uint32_t mask, std::uint32_t* out, std::size_t max_blocks);

// ascii_ngram_blocks without AVX2 (what it runs where AVX2 is missing).
std::size_t ascii_ngram_blocks_portable(const unsigned char* p, std::size_t i, std::size_t n,
                                        std::uint32_t mask, std::uint32_t* out,
                                        std::size_t max_blocks);

}  // namespace qvn::classify::detail
