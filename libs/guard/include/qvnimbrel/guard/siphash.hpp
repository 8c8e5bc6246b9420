// SipHash-1-3 with a caller-given 128-bit key.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvn::guard {

// SipHash-1-3 of `data` followed by the optional `tail` bytes, keyed with (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data,
                        std::string_view tail = {});

}  // namespace qvn::guard
