#include "decoder_room.hpp"

// The frame-header reading is in libzstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>

#include "decoder.hpp"

namespace qvn::pipeline {

namespace decoding {

namespace {

// What one decoder allocates besides its window, at most: zlib's inflate state and 32 KiB
// window; brotli's state, context maps and Huffman tables (up to 256 trees in each of its three
// groups, about 2.7 MB, set up before the trees are read), each with what the allocator's
// bookkeeping adds. A zstd decoder's is libzstd's own estimate for its window, and that
// bookkeeping.
constexpr std::size_t kZlibState = 48 * 1024;
constexpr std::size_t kBrotliTables = std::size_t(3) << 20;
constexpr std::size_t kBrotliMostWindow = std::size_t(16) << 20;
constexpr std::size_t kAllocationSlack = 4096;

// The most a zstd decoder allocates for frames of windows up to `window`.
std::size_t zstd_state(std::size_t window) {
  return ZSTD_estimateDStreamSize(std::min(window, kZstdMostWindow)) + kAllocationSlack;
}

// The largest window of the zstd frames `body` holds; the most a frame may have when a frame
// header cannot be read (the decoder then refuses the body at that frame, or reads a frame
// within the limit).
std::size_t zstd_window(std::string_view body) {
  std::size_t most = 0;
  while (!body.empty()) {
    ZSTD_frameHeader header{};
    const std::size_t read = ZSTD_getFrameHeader(&header, body.data(), body.size());
    if (ZSTD_isError(read) || read > 0) return kZstdMostWindow;
    if (header.frameType == ZSTD_frame) {
      most = std::max<std::size_t>(
          most, std::min<unsigned long long>(header.windowSize, kZstdMostWindow));
    }
    const std::size_t frame = ZSTD_findFrameCompressedSize(body.data(), body.size());
    if (ZSTD_isError(frame) || frame == 0) return std::max(most, kZstdMostWindow);
    body.remove_prefix(frame);
  }
  return most;
}

// The window the zstd frame whose header begins `head` declares; the most a frame may have
// when the header is a skippable frame's (a later frame decides) or cannot be read (the
// decoder refuses it). Nothing while `head` holds only part of the header.
std::optional<std::size_t> zstd_declared_window(std::string_view head) {
  ZSTD_frameHeader header{};
  const std::size_t read = ZSTD_getFrameHeader(&header, head.data(), head.size());
  if (ZSTD_isError(read)) return kZstdMostWindow;
  if (read > 0) return std::nullopt;
  if (header.frameType != ZSTD_frame) return kZstdMostWindow;
  return std::min<unsigned long long>(header.windowSize, kZstdMostWindow);
}

// The window a brotli stream declares in its first bits (its WBITS); the most a stream may
// declare when it has none.
std::size_t brotli_window(std::string_view body) {
  if (body.empty()) return kBrotliMostWindow;
  const auto bits = static_cast<unsigned char>(body.front());
  if ((bits & 1) == 0) return std::size_t(1) << 16;
  if (const unsigned n = (bits >> 1) & 7; n != 0) return std::size_t(1) << (17 + n);
  const unsigned m = (bits >> 4) & 7;
  if (m == 1) return kBrotliMostWindow;  // a large window, which the decoder refuses
  return std::size_t(1) << (m == 0 ? 17 : 8 + m);
}

// What one stage's decoder holds, its output's piece included. `body` is the stage's input
// when it is known (for the first stage, the body itself).
std::size_t stage_room(Coding coding, std::optional<std::string_view> body) {
  switch (coding) {
    case Coding::gzip:
    case Coding::deflate:
      return kZlibState + kOutChunk;
    case Coding::br:
      return (body ? brotli_window(*body) : kBrotliMostWindow) + kBrotliTables + kOutChunk;
    case Coding::zstd:
      return zstd_state(body ? zstd_window(*body) : kZstdMostWindow) + kOutChunk;
    case Coding::identity:
      break;
  }
  return 0;
}

std::size_t decoders_room(const std::vector<Coding>& codings,
                          std::optional<std::string_view> body) {
  std::size_t room = 0;
  bool first = true;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it == Coding::identity) continue;
    room += stage_room(*it, first ? body : std::nullopt);
    first = false;
  }
  return room;
}

// The first stage's coding: the last listed that is not identity.
std::optional<Coding> first_stage(const std::vector<Coding>& codings) {
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it != Coding::identity) return *it;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> streamed_decoders_allowance(const std::vector<Coding>& codings,
                                                       std::string_view head) {
  const std::optional<Coding> first = first_stage(codings);
  std::size_t room = 0;
  if (first == Coding::zstd) {
    const std::optional<std::size_t> window = zstd_declared_window(head);
    if (!window) return std::nullopt;
    room = zstd_state(*window) + kOutChunk;
  } else if (first == Coding::br) {
    if (head.empty()) return std::nullopt;
    room = stage_room(Coding::br, head.substr(0, 1));
  } else if (first) {
    room = stage_room(*first, std::nullopt);
  }
  // The other stages' input is not known: each counts the most its coding allows.
  bool skipped_first = false;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it == Coding::identity) continue;
    if (!skipped_first) {
      skipped_first = true;
      continue;
    }
    room += stage_room(*it, std::nullopt);
  }
  return room - stages_of(codings) * kOutChunk;
}

std::size_t stages_of(const std::vector<Coding>& codings) {
  return static_cast<std::size_t>(std::count_if(
      codings.begin(), codings.end(), [](Coding coding) { return coding != Coding::identity; }));
}

std::size_t decoders_allowance(const std::vector<Coding>& codings,
                               std::optional<std::string_view> body) {
  return decoders_room(codings, body) - stages_of(codings) * kOutChunk;
}

}  // namespace decoding

std::size_t decoder_room(const std::vector<Coding>& codings) {
  return decoding::decoders_room(codings, std::nullopt);
}

std::size_t decoder_room(const std::vector<Coding>& codings, std::string_view body) {
  return decoding::decoders_room(codings, body);
}

}  // namespace qvn::pipeline
