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

// The largest window a zstd frame may ask for, the most HTTP's zstd content coding lets its
// senders use: a frame that asks for more is refused as the decoder refuses corrupt data, and
// so are the legacy (pre-1.0) frame formats.
inline constexpr std::size_t kZstdMostWindow = std::size_t(8) << 20;

// The most memory the decoders of `codings` hold at once while they undo them, their windows
// and tables and each stage's piece of output: a few tens of KiB for gzip or deflate, up to
// 8 MiB and some for zstd, up to 16 MiB and 3 MiB of tables for brotli, added up for a
// chain. Given the body, the coding undone first counts the windows the body declares (a zstd
// frame's window, a brotli stream's); the others, and every coding without the body, the most
// their coding allows. Decoding `body` never allocates more: a decoder that asks for more
// fails, and the decode with it.
std::size_t decoder_room(const std::vector<Coding>& codings);
std::size_t decoder_room(const std::vector<Coding>& codings, std::string_view body);

// What every decoder in the process holds at this moment, counted by the allocator they all
// allocate through: the memory their rooms stand for, whether a decode runs whole or streams.
std::size_t decoders_memory_in_use();

// The most codings one body may list, every header line together and identity included
// (an empty list item names none). Each coding but identity makes a decoder with memory of
// its own, so a chain's decoders take the sum of its stages' room: a longer chain is refused
// as a body the decoder refuses, before any decoder is made.
inline constexpr std::size_t kMostCodings = 5;

// The codings of every Content-Encoding header line, as one chain in the order listed; an
// error naming the first coding that is not known, or saying that the lines list more than
// kMostCodings.
Result<std::vector<Coding>> parse_content_codings(const proxy::Headers& headers);

struct DecodeTooLarge {};
// The decoded body, DecodeTooLarge past `limit`, or the decoder's error text.
using DecodeOutcome = std::variant<std::string, DecodeTooLarge, Error>;
// The size a body decodes to, DecodeTooLarge past `limit`, or the decoder's error text.
using DecodedSize = std::variant<std::size_t, DecodeTooLarge, Error>;

// Undoes `codings` in reverse order (the last applied first), each stage handing its output
// to the next a piece at a time, so that only the decoded body is held whole (and no stage's
// output past `limit`). Given the size `measure_decoded` found, the decoded body's block is
// made whole at once and never grows. More than kMostCodings codings are an error, here, in
// `measure_decoded` and in the streaming transform alike, before any decoder is made.
DecodeOutcome decode_body(std::string_view body, const std::vector<Coding>& codings,
                          std::size_t limit = kDecodedBodyCap,
                          std::optional<std::size_t> decoded_size = std::nullopt);

// The same decode keeping nothing: the size the body decodes to, learnt with the memory of a
// few pieces and the decoders' own, so that room is taken for what the body really decodes
// to. `decoders_held`, when given, gets the most the decoders held at once (at most
// `decoder_room(codings, body)`), which the decode that keeps the body holds again.
DecodedSize measure_decoded(std::string_view body, const std::vector<Coding>& codings,
                            std::size_t limit = kDecodedBodyCap,
                            std::size_t* decoders_held = nullptr);

// Output of one piece of a streamed body past this is refused (the transfer fails with 502):
// no real body expands a 16 KiB piece this far, while a small crafted one (zstd or brotli,
// or stacked codings) would otherwise send gigabytes upstream.
inline constexpr std::size_t kStreamPieceCap = std::size_t(64) << 20;

// The same as a streaming transform: the output is handed out as it comes, a piece of at most
// 64 KiB at a time (`update` or `finish`, then `more` until it gives nothing), so that what a
// piece of the body decodes to is never held whole; each piece's decoded output (at every
// stage of the chain) at most `piece_limit` bytes in all. The decoders are freed as soon as
// the body has ended (or failed).
std::shared_ptr<proxy::BodyTransform> make_decoding_transform(
    const std::vector<Coding>& codings, std::size_t piece_limit = kStreamPieceCap);

}  // namespace qvn::pipeline
