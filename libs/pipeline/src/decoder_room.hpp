// The room the decoders of a chain take: what each coding's decoder allocates at most, from
// the windows the body declares when it is known (a zstd frame's, a brotli stream's).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "qvnimbrel/pipeline/body_decoding.hpp"

namespace qvn::pipeline::decoding {

// How many decoders a chain makes: its codings other than identity.
std::size_t stages_of(const std::vector<Coding>& codings);

// What the decoders of `codings` may allocate in all, the stages' output pieces aside; the
// coding undone first counts the windows `body` declares when given.
std::size_t decoders_allowance(const std::vector<Coding>& codings,
                               std::optional<std::string_view> body);

// The same for a body that streams, from `head`, its first bytes: the coding undone first
// counts the window its header declares (a zstd frame's, a brotli stream's), the others the
// most their coding allows. Nothing while `head` holds only part of that header.
std::optional<std::size_t> streamed_decoders_allowance(const std::vector<Coding>& codings,
                                                       std::string_view head);

}  // namespace qvn::pipeline::decoding
