// Internal: character classes of 64 bytes of valid UTF-8 at a time.
#pragma once

#include <cstdint>

namespace qvn::classify::detail {

inline constexpr unsigned kBlockBytes = 64;

// Bit k of a mask describes byte k of the block; counts are over the block's bytes.
struct ByteBlock {
  std::uint64_t white;  // ASCII White_Space
  std::uint64_t leads;  // first bytes of characters of two or more bytes
  std::uint32_t chars;  // bytes that start a character (ASCII bytes and leads)
  std::uint32_t white_count;
  std::uint32_t punct;    // . , ; : ! ? ' " ( ) [ ] { } -
  std::uint32_t upper;    // A-Z
  std::uint32_t digit;    // 0-9
  std::uint32_t special;  // ASCII that is neither white space, a letter nor a digit
};

// Whether the processor can run byte_block.
bool byte_blocks_supported();

// Classes of the 64 bytes from p; p[0..63] must be readable.
ByteBlock byte_block(const unsigned char* p);

}  // namespace qvn::classify::detail
