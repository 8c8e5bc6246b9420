// A chain of decoders: one per coding a body lists, the last listed first to run.
#pragma once

#include <memory>
#include <vector>

#include "decoder.hpp"

namespace qvn::pipeline::decoding {

// The decoders of a chain, first to run first (the last listed coding), allocating from
// `memory`, which outlives them; identity makes none.
std::vector<std::unique_ptr<Decoder>> make_chain(const std::vector<Coding>& codings,
                                                 DecoderMemory& memory);

}  // namespace qvn::pipeline::decoding
