// The decoder of zstd (RFC 8878), within the window HTTP's zstd content coding allows; the
// legacy (pre-1.0) frame formats are refused.
// The decoder's own allocator is in libzstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <utility>

#include "decoder.hpp"

namespace qvn::pipeline::decoding {

namespace {

constexpr int kZstdMostWindowLog = 23;
static_assert(std::size_t(1) << kZstdMostWindowLog == kZstdMostWindow);

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(DecoderMemory& memory)
      : memory_(memory),
        stream_(ZSTD_createDStream_advanced(
            ZSTD_customMem{&DecoderMemory::allocate_bytes, &DecoderMemory::release, &memory})) {
    if (stream_) {
      ZSTD_initDStream(stream_);
      // A frame that asks for a window past the content coding's limit is refused before its
      // window is made.
      ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kZstdMostWindowLog);
    }
  }
  ~ZstdDecoder() override {
    if (stream_) ZSTD_freeDStream(stream_);
  }

  DecodeStep update(std::string_view in, Output& out) override {
    if (!stream_) {
      return memory_.refused() ? refused_memory(memory_)
                               : corrupt("could not start the zstd decoder");
    }
    if (in.empty()) return std::nullopt;
    seen_input_ = true;
    return run(in, out);
  }

  DecodeStep resume(Output& out) override {
    const std::string held = take_held();
    std::string_view in(held);
    if (!at_frame_start_) {
      // Inside a frame the decoder may still hold output of its own: it comes first.
      std::size_t taken = 0;
      if (DecodeStep failed = feed(in, out, taken)) return hold(*failed, in.substr(taken));
      in.remove_prefix(taken);
    }
    return run(in, out);
  }

  DecodeStep finish() override {
    if (!seen_input_ || !frame_done_ || !magic_.empty()) return corrupt("zstd stream ended early");
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kMagic = 4;

  DecodeStep run(std::string_view in, Output& out) {
    while (!in.empty()) {
      if (at_frame_start_) {
        // libzstd also reads the legacy (pre-1.0) frame formats, outside the window limit and
        // this decoder's allocator: each frame's magic number is looked at before it is fed,
        // where it is when it came whole (so that a frame that came whole is fed whole), else
        // gathered across the pieces.
        if (magic_.empty() && in.size() >= kMagic) {
          if (is_legacy_magic(in.substr(0, kMagic))) return legacy();
        } else {
          const std::size_t take = std::min(kMagic - magic_.size(), in.size());
          magic_.append(in.substr(0, take));
          in.remove_prefix(take);
          if (magic_.size() < kMagic) return std::nullopt;
          if (is_legacy_magic(magic_)) return legacy();
          const std::string magic = std::exchange(magic_, std::string());
          at_frame_start_ = false;
          std::size_t taken = 0;
          if (DecodeStep failed = feed(magic, out, taken)) {
            return hold(*failed, std::string(magic.substr(taken)).append(in));
          }
          if (in.empty()) break;
        }
        at_frame_start_ = false;
      }
      std::size_t taken = 0;
      if (DecodeStep failed = feed(in, out, taken)) return hold(*failed, in.substr(taken));
      in.remove_prefix(taken);
    }
    return std::nullopt;
  }

  static DecodeError legacy() { return corrupt("zstd data is in a legacy (pre-1.0) format"); }

  static bool is_legacy_magic(std::string_view magic) {
    const auto first = static_cast<unsigned char>(magic[0]);
    return first >= 0x1e && first <= 0x27 && magic.substr(1) == "\xb5\x2f\xfd";
  }

  // Decodes `in` up to the end of the frame it is in (`taken` says how far) or to its end.
  DecodeStep feed(std::string_view in, Output& out, std::size_t& taken) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      const std::size_t before = out.size();
      const std::size_t room = out.open();
      ZSTD_outBuffer output{out.data.data() + before, room, 0};
      std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
      const DecodeStep handed = out.settle(before + output.pos);
      taken = input.pos;
      if (ZSTD_isError(rc)) {
        if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge) {
          return corrupt("a zstd frame asks for a window of more than " +
                         std::to_string(kZstdMostWindow) + " bytes");
        }
        if (memory_.refused()) return refused_memory(memory_);
        return corrupt(std::string("zstd data is corrupt: ") + ZSTD_getErrorName(rc));
      }
      if (rc == 0) {
        // A frame is complete and flushed; another frame may follow.
        frame_done_ = true;
        at_frame_start_ = true;
        return handed;
      }
      frame_done_ = false;
      if (handed) return handed;
      if (input.pos == input.size && output.pos < room) return std::nullopt;
    }
  }

  DecoderMemory& memory_;
  ZSTD_DStream* stream_;
  std::string magic_;
  bool at_frame_start_ = true;
  bool frame_done_ = false;
  bool seen_input_ = false;
};

}  // namespace

std::unique_ptr<Decoder> make_zstd_decoder(DecoderMemory& memory) {
  return std::make_unique<ZstdDecoder>(memory);
}

}  // namespace qvn::pipeline::decoding
