/*
 * Checks that siphash13 with keys 1 and 2 hashes a string the same whole or split in two at any
 * point, including empty halves.
 */
#include "qvnimbrel/base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvn {
namespace {

TEST(SipHashTest, TailSplitAnywhereGivesTheSameHash) {
  const std::string all = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    EXPECT_EQ(
        siphash13(1, 2, std::string_view(all).substr(0, cut), std::string_view(all).substr(cut)),
        siphash13(1, 2, all));
  }
}

}  // namespace
}  // namespace qvn
