// The room an inspected prompt's body takes from the body memory budget. One rule serves the
// core's read of the body and the hook's decoding and inspection alike, so that what a body
// takes in its one step always covers everything it holds until its verdict.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "qvnimbrel/pipeline/body_decoding.hpp"
#include "qvnimbrel/proxy/memory_budget.hpp"

namespace qvn::pipeline {

// The most memory a request holds at once until its verdict for what is known of its body:
// the body read, for a coded body its decoded block beside it (made whole once its size is
// measured, so no growth copy) and, while it is decoded, its decoders' own memory
// (`decoders`: decoder_room, or what the measuring found them to hold), then the room
// inspection works in beside the text (about its size again, past 64 KiB) once the decoders
// are gone. `decoded` is the size a coded body was measured to decode to (past `limit`: it
// goes on as it came, and needs its bytes alone); without it, the most its coding can decode
// to within the limit. A body past the limit needs only its bytes, for it goes on as it came;
// a chunked body not yet ended may still end within the limit and be inspected.
std::size_t body_room(const std::optional<std::vector<Coding>>& codings, proxy::BodyLength body,
                      std::optional<std::size_t> decoded, std::size_t limit,
                      std::size_t decoders = 0);

// The most `coded_bytes` of a body under `codings` can decode to: about 1032 times for a single
// gzip or deflate coding, no bound (SIZE_MAX) for brotli, zstd or stacked codings.
std::size_t most_decoded(const std::vector<Coding>& codings, std::size_t coded_bytes);

}  // namespace qvn::pipeline
