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
struct DecodeOverBudget {};
// The decoded body, DecodeTooLarge past `limit`, DecodeOverBudget when the allowance refused
// memory, or the decoder's error text.
using DecodeOutcome = std::variant<std::string, DecodeTooLarge, DecodeOverBudget, Error>;

// Asked before a decode's buffers grow, with the bytes they are to hold in all; false stops
// the decode. Called on the decoding thread.
using DecodeAllowance = std::function<bool(std::size_t bytes)>;

// Undoes `codings` in reverse order (the last applied first). Without an allowance memory is
// bounded by `limit` alone.
DecodeOutcome decode_body(std::string_view body, const std::vector<Coding>& codings,
                          std::size_t limit = kDecodedBodyCap,
                          const DecodeAllowance* allowance = nullptr);

// Output of one piece of a streamed body past this is refused (the transfer fails with 502):
// no real body expands a 16 KiB piece this far, while a small crafted one (zstd or brotli,
// or stacked codings) would otherwise decode into gigabytes held at once.
inline constexpr std::size_t kStreamPieceCap = std::size_t(64) << 20;

// The same as a streaming transform: the output is forwarded as it comes, each piece's
// decoded output (at every stage of the chain) at most `piece_limit` bytes.
std::shared_ptr<proxy::BodyTransform> make_decoding_transform(
    const std::vector<Coding>& codings, std::size_t piece_limit = kStreamPieceCap);

}  // namespace qvn::pipeline
