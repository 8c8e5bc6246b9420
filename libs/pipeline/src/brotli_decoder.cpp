// The decoder of br (RFC 7932).
#include <brotli/decode.h>

#include <cstdint>

#include "decoder.hpp"

namespace qvn::pipeline::decoding {

namespace {

// Decodes a br stream in pieces. update feeds new input, resume replays the input that hold set
// aside when the output handed back a step, and finish checks that the stream reached its end.
// Every allocation goes through the given DecoderMemory, so a refusal there is reported apart from
// corrupt data.
class BrotliDecoder final : public Decoder {
 public:
  explicit BrotliDecoder(DecoderMemory& memory)
      : memory_(memory),
        state_(BrotliDecoderCreateInstance(&DecoderMemory::allocate_bytes, &DecoderMemory::release,
                                           &memory)) {
    // The ring buffer is made at its window's size once, never grown by copying (which holds
    // the old one beside the new, half as much again): the window the stream declares bounds
    // it.
    if (state_) {
      BrotliDecoderSetParameter(state_, BROTLI_DECODER_PARAM_DISABLE_RING_BUFFER_REALLOCATION, 1);
    }
  }
  ~BrotliDecoder() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }

  DecodeStep update(std::string_view in, Output& out) override {
    // A null state means creation failed; it is blamed on memory only when the memory reports a
    // refusal, otherwise on the stream.
    if (!state_) {
      return memory_.refused() ? refused_memory(memory_)
                               : corrupt("could not start the brotli decoder");
    }
    return run(in, out);
  }

  DecodeStep resume(Output& out) override {
    // The input set aside by hold is kept in a local string, so it stays alive while run consumes
    // it.
    const std::string held = take_held();
    return run(held, out);
  }

  DecodeStep finish() override {
    // A stream that never reported success is incomplete, however much output it produced.
    if (!done_) return corrupt("brotli stream ended early");
    return std::nullopt;
  }

 private:
  DecodeStep run(std::string_view in, Output& out) {
    // Once the stream has ended, only empty input is accepted.
    if (done_) {
      if (!in.empty()) return corrupt("trailing data after the brotli stream");
      return std::nullopt;
    }
    const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    for (;;) {
      const std::size_t before = out.size();
      // Each round opens fresh room past the bytes already written. settle is given the new size:
      // before plus the room, less the room left unused.
      const std::size_t room = out.open();
      std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(out.data.data() + before);
      std::size_t avail_out = room;
      BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in,
                                                             &avail_out, &next_out, nullptr);
      const DecodeStep handed = out.settle(before + room - avail_out);
      // Errors are checked only after settle, so output written by the failing call is already
      // counted.
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        if (memory_.refused()) return refused_memory(memory_);
        return corrupt(std::string("brotli data is corrupt: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
      }
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        done_ = true;
        if (avail_in > 0) return corrupt("trailing data after the brotli stream");
        return handed;
      }
      // When settle hands back a step, the unconsumed input from next_in onward is held so that
      // resume can continue from there.
      if (handed) {
        return hold(*handed, std::string_view(reinterpret_cast<const char*>(next_in), avail_in));
      }
      // All input is consumed and nothing was handed back, so the next update is awaited.
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;
      // NEEDS_MORE_OUTPUT: go round again.
    }
  }

  DecoderMemory& memory_;
  BrotliDecoderState* state_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<Decoder> make_brotli_decoder(DecoderMemory& memory) {
  return std::make_unique<BrotliDecoder>(memory);
}

}  // namespace qvn::pipeline::decoding
