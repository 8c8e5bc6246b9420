// SipHash-1-3 with a caller-given 128-bit key: the verdict cache's request key and the
// update cohort id.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvn {

// SipHash-1-3 of `data` followed by the optional `tail` bytes, keyed with (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data,
                        std::string_view tail = {});

}  // namespace qvn
