// A chain of decoders: one per coding a body lists, the last listed first to run.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "decoder.hpp"

namespace qvn::pipeline::decoding {

// Why a chain of `listed` codings is refused before any decoder is made: it lists more than
// kMostCodings. Nothing when it is within the bound.
std::optional<Error> refused_chain(std::size_t listed);

// The decoders of a chain, first to run first (the last listed coding), allocating from
// `memory`, which outlives them; identity makes none. Only for a chain within the bound.
std::vector<std::unique_ptr<Decoder>> make_chain(const std::vector<Coding>& codings,
                                                 DecoderMemory& memory);

}  // namespace qvn::pipeline::decoding
