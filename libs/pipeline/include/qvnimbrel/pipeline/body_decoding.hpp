// Undoing the content codings of a request body (gzip, deflate, br, zstd, identity), either
// whole in memory with a size cap or as a streaming transform for bodies that are forwarded
// without inspection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qvnimbrel/proxy/hooks.hpp"
#include "qvnimbrel/proxy/http_model.hpp"

namespace qvn::pipeline {

enum class Coding { identity, gzip, deflate, br, zstd };

// Decoded bodies larger than this are not inspected: the request goes on unchanged.
inline constexpr std::size_t kDecodedBodyCap = std::size_t(256) << 20;

// The codings of every Content-Encoding header, in the order listed; an error naming the
// first coding that is not known.
Result<std::vector<Coding>> parse_content_codings(const proxy::Headers& headers);

struct DecodeTooLarge {};
// The decoded body, DecodeTooLarge past `limit`, or the decoder's error text.
using DecodeOutcome = std::variant<std::string, DecodeTooLarge, Error>;
// The size a body decodes to, DecodeTooLarge past `limit`, or the decoder's error text.
using DecodedSize = std::variant<std::size_t, DecodeTooLarge, Error>;

// Undoes `codings` in reverse order (the last applied first), each stage handing its output
// to the next a piece at a time, so that only the decoded body is held whole (and no stage's
// output past `limit`). Given the size `measure_decoded` found, the decoded body's block is
// made whole at once and never grows.
DecodeOutcome decode_body(std::string_view body, const std::vector<Coding>& codings,
                          std::size_t limit = kDecodedBodyCap,
                          std::optional<std::size_t> decoded_size = std::nullopt);

// The same decode keeping nothing: the size the body decodes to, learnt with the memory of a
// few pieces, so that room is taken for what the body really decodes to.
DecodedSize measure_decoded(std::string_view body, const std::vector<Coding>& codings,
                            std::size_t limit = kDecodedBodyCap);

// Output of one piece of a streamed body past this is refused (the transfer fails with 502):
// no real body expands a 16 KiB piece this far, while a small crafted one (zstd or brotli,
// or stacked codings) would otherwise decode into gigabytes held at once.
inline constexpr std::size_t kStreamPieceCap = std::size_t(64) << 20;

// The same as a streaming transform: the output is forwarded as it comes, each piece's
// decoded output (at every stage of the chain) at most `piece_limit` bytes.
std::shared_ptr<proxy::BodyTransform> make_decoding_transform(
    const std::vector<Coding>& codings, std::size_t piece_limit = kStreamPieceCap);

}  // namespace qvn::pipeline
