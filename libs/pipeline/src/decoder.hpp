// One coding's streaming decoder, as the chain and the streaming transform drive it: what a
// decoder writes into (its output, kept or passed on piece by piece), why it stops, and the
// decoders of gzip and deflate, br and zstd.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "decoder_allocator.hpp"
#include "qvnimbrel/pipeline/body_decoding.hpp"

namespace qvn::pipeline::decoding {

// The least room a decoder is given to write into at a time: each stage's piece of output.
inline constexpr std::size_t kOutChunk = 64 * 1024;
// A single decoder call writes at most this much (zlib counts in 32 bits).
inline constexpr std::size_t kMostPerCall = std::size_t(1) << 30;

// Why a decoder stopped: the coded data is broken (`message` says how), the output passed its
// limit, or the output it keeps is to be taken before it decodes more (paused: the decoder
// holds the rest of its input and goes on with `resume`).
struct DecodeError {
  enum class Kind { corrupt, too_large, paused };
  Kind kind = Kind::corrupt;
  std::string message;
};
// No value: the step succeeded.
using DecodeStep = std::optional<DecodeError>;

DecodeError corrupt(std::string message);
DecodeError too_large();
DecodeError paused();
// A decoder that was refused memory by its allocator.
DecodeError refused_memory(const DecoderMemory& memory);

// Takes a piece of a decoder's output as it is written.
using PassOn = std::function<DecodeStep(std::string_view piece)>;

// A decoder's output. Kept, its room grows geometrically (never far past the limit), so that
// a large output is neither copied over and over nor written in many small steps; a block
// reserved for the whole output up front never grows. Passed on, each piece goes to
// `pass_on` as soon as it is written and only one piece's room is held. Kept with
// `pause_when_kept`, the decoder pauses once a piece is written, so that its taker sends it
// on before more is decoded.
struct Output {
  std::string data;
  std::size_t limit = 0;
  const PassOn* pass_on = nullptr;
  std::size_t passed = 0;
  bool pause_when_kept = false;

  // Opens room past the end (the size grows over it) and returns its length, at least
  // kOutChunk. `settle` then cuts the room back to what was written.
  std::size_t open();
  // Ends a write at `end`: too large past the limit; passed on, the piece goes on (and what
  // the receiver says of it comes back); kept with `pause_when_kept`, paused once something
  // is kept.
  DecodeStep settle(std::size_t end);
  std::size_t size() const { return data.size(); }
  // Everything written, passed on or kept.
  std::size_t total() const { return passed + data.size(); }
};

// One coding's streaming decoder. `update` appends decoded bytes to `out` and fails when
// `out` would pass its limit; `finish` fails when the coded stream is incomplete. When `out`
// (or a later stage it passes on to) pauses, the decoder keeps the input it has not read and
// says paused; `resume` goes on with it (and with output the decoder itself still holds),
// and must be called until it no longer pauses before the next `update` or `finish`.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual DecodeStep update(std::string_view in, Output& out) = 0;
  virtual DecodeStep resume(Output& out) = 0;
  virtual DecodeStep finish() = 0;
  bool paused() const { return paused_; }

 protected:
  // Passes `step` on; when it is a pause, keeps `rest`, the input not read yet.
  DecodeStep hold(DecodeError step, std::string_view rest) {
    if (step.kind == DecodeError::Kind::paused) {
      held_.assign(rest);
      paused_ = true;
    }
    return step;
  }
  // The input kept at the last pause, handed back as `resume` starts.
  std::string take_held() {
    paused_ = false;
    std::string held;
    held.swap(held_);
    return held;
  }

 private:
  std::string held_;
  bool paused_ = false;
};

// The decoders of each coding, allocating from `memory`, which outlives them. A decoder that
// could not start fails its first update.
std::unique_ptr<Decoder> make_zlib_decoder(bool gzip, DecoderMemory& memory);
std::unique_ptr<Decoder> make_brotli_decoder(DecoderMemory& memory);
std::unique_ptr<Decoder> make_zstd_decoder(DecoderMemory& memory);

}  // namespace qvn::pipeline::decoding
