// Internal: n-gram indices of runs of ASCII text, eight positions at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn::classify::detail {

// Whether the processor can run ascii_ngram_blocks.
bool ascii_ngram_blocks_supported();

// For at most `max_blocks` blocks of eight bytes from p[i] on, while each block is ASCII and
// lies before n: writes the indices (hash & mask) of the c3, c4 and c5 keys that end after
// each of the block's bytes to out (24 per block, in any order). The four bytes before p[i]
// must be ASCII; mask must fit 32 bits (the low bits of FNV-1a depend only on low bits).
// Returns the number of bytes covered.
std::size_t ascii_ngram_blocks(const unsigned char* p, std::size_t i, std::size_t n,
                               std::uint32_t mask, std::uint32_t* out, std::size_t max_blocks);

}  // namespace qvn::classify::detail
