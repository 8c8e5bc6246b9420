#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ascii_ngrams.hpp"

namespace qvn::classify::detail {
namespace {

// The scorer sums its keys in the order they are first seen, so the n-gram blocks must
// write the same indices in the same order whether the processor has AVX2 or not.
TEST(AsciiNgramBlocks, PortableBlocksMatchTheProcessorsOwn) {
  std::string text;
  for (int i = 0; text.size() < 300; ++i)
    text += "The Quick, brown fox #" + std::to_string(i) + "\n";
  text += "caf\u00e9 and more ASCII after it";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::uint32_t mask : {std::uint32_t(262143), std::uint32_t(0xFFFFFFFF)}) {
    for (std::size_t i = 4; i + 8 <= text.size(); i += 5) {
      std::vector<std::uint32_t> own(24 * 16), portable(24 * 16);
      const std::size_t covered = ascii_ngram_blocks(p, i, text.size(), mask, own.data(), 16);
      ASSERT_EQ(ascii_ngram_blocks_portable(p, i, text.size(), mask, portable.data(), 16), covered)
          << i;
      own.resize(covered * 3);
      portable.resize(covered * 3);
      EXPECT_EQ(own, portable) << "from byte " << i;
    }
  }
}

}  // namespace
}  // namespace qvn::classify::detail
