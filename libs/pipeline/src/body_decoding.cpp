#include "qvnimbrel/pipeline/body_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
// The frame-header reading and the decoder's own allocator are in libzstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include "qvnimbrel/base/huge_pages.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::pipeline {

namespace {

constexpr std::size_t kOutChunk = 64 * 1024;
// A single decoder call writes at most this much (zlib counts in 32 bits).
constexpr std::size_t kMostPerCall = std::size_t(1) << 30;

// What one decoder allocates besides its window, at most: zlib's inflate state and 32 KiB
// window; brotli's state, context maps and Huffman tables (up to 256 trees in each of its three
// groups, about 2.7 MB, set up before the trees are read), each with what the allocator's
// bookkeeping adds. A zstd decoder's is libzstd's own estimate for its window, and that
// bookkeeping.
constexpr std::size_t kZlibState = 48 * 1024;
constexpr std::size_t kBrotliTables = std::size_t(3) << 20;
constexpr std::size_t kBrotliMostWindow = std::size_t(16) << 20;
constexpr std::size_t kAllocationSlack = 4096;
constexpr int kZstdMostWindowLog = 23;
static_assert(std::size_t(1) << kZstdMostWindowLog == kZstdMostWindow);

// The memory the decoders of one decode allocate, counted as they allocate it and refused
// past `allowance`: a decoder that asks for more fails, and so does the decode. Used on the
// one thread that runs the decode.
class DecoderMemory {
 public:
  explicit DecoderMemory(std::size_t allowance) : allowance_(allowance) {}
  DecoderMemory(const DecoderMemory&) = delete;
  DecoderMemory& operator=(const DecoderMemory&) = delete;

  void* allocate(std::size_t bytes) {
    if (bytes > allowance_ || used_ + bytes + kHeader > allowance_) {
      refused_ = true;
      return nullptr;
    }
    void* block = std::malloc(bytes + kHeader);
    if (block == nullptr) return nullptr;
    *static_cast<std::size_t*>(block) = bytes + kHeader;
    used_ += bytes + kHeader;
    peak_ = std::max(peak_, used_);
    return static_cast<char*>(block) + kHeader;
  }
  void release(void* address) {
    if (address == nullptr) return;
    void* block = static_cast<char*>(address) - kHeader;
    used_ -= *static_cast<std::size_t*>(block);
    std::free(block);
  }

  std::size_t allowance() const { return allowance_; }
  std::size_t peak() const { return peak_; }
  // Whether a decoder was refused memory: its error says so, not that the data is corrupt.
  bool refused() const { return refused_; }

  static void* zlib_alloc(void* self, unsigned items, unsigned size) {
    return static_cast<DecoderMemory*>(self)->allocate(std::size_t(items) * size);
  }
  static void* allocate_bytes(void* self, std::size_t bytes) {
    return static_cast<DecoderMemory*>(self)->allocate(bytes);
  }
  static void release(void* self, void* address) {
    static_cast<DecoderMemory*>(self)->release(address);
  }

 private:
  // Keeps the block's size before it, with malloc's alignment.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  const std::size_t allowance_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  bool refused_ = false;
};

// Why a decoder stopped: the coded data is broken (`message` says how) or the output passed
// its limit.
struct DecodeError {
  enum class Kind { corrupt, too_large };
  Kind kind = Kind::corrupt;
  std::string message;
};
// No value: the step succeeded.
using DecodeStep = std::optional<DecodeError>;

DecodeError corrupt(std::string message) {
  return DecodeError{DecodeError::Kind::corrupt, std::move(message)};
}

DecodeError too_large() {
  return DecodeError{DecodeError::Kind::too_large, {}};
}

DecodeError refused_memory(const DecoderMemory& memory) {
  return corrupt("decoding the body needs more than its decoders' " +
                 std::to_string(memory.allowance()) + " bytes of memory");
}

// Takes a piece of a decoder's output as it is written.
using PassOn = std::function<DecodeStep(std::string_view piece)>;

// A decoder's output. Kept, its room grows geometrically (never far past the limit), so that
// a large output is neither copied over and over nor written in many small steps; a block
// reserved for the whole output up front never grows. Passed on, each piece goes to
// `pass_on` as soon as it is written and only one piece's room is held.
struct Output {
  std::string data;
  std::size_t limit = 0;
  const PassOn* pass_on = nullptr;
  std::size_t passed = 0;

  // Opens room past the end (the size grows over it) and returns its length, at least
  // kOutChunk. `settle` then cuts the room back to what was written.
  std::size_t open() {
    const std::size_t before = data.size();
    if (data.capacity() - before < kOutChunk) {
      // Once doubling would reach the limit, the room goes straight to the most the output
      // can hold before it is found too large: no last step past it.
      const std::size_t room = 2 * data.capacity() >= limit
                                   ? std::max(before, limit) + kOutChunk
                                   : std::max(before + kOutChunk, 2 * data.capacity());
      reserve_huge(data, room);
    }
    const std::size_t room = std::min(data.capacity() - before, kMostPerCall);
    data.resize(before + room);
    return room;
  }
  // Ends a write at `end`: too large past the limit; passed on, the piece goes on (and what
  // the receiver says of it comes back).
  DecodeStep settle(std::size_t end) {
    data.resize(end);
    if (total() > limit) return too_large();
    if (pass_on == nullptr || data.empty()) return std::nullopt;
    passed += data.size();
    DecodeStep handed = (*pass_on)(data);
    data.clear();
    return handed;
  }
  std::size_t size() const { return data.size(); }
  // Everything written, passed on or kept.
  std::size_t total() const { return passed + data.size(); }
};

// One coding's streaming decoder. `update` appends decoded bytes to `out` and fails when
// `out` would pass its limit; `finish` fails when the coded stream is incomplete.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual DecodeStep update(std::string_view in, Output& out) = 0;
  virtual DecodeStep finish() = 0;
};

class ZlibDecoder final : public Decoder {
 public:
  ZlibDecoder(bool gzip, DecoderMemory& memory) : gzip_(gzip), memory_(memory) {
    stream_.zalloc = &DecoderMemory::zlib_alloc;
    stream_.zfree = &DecoderMemory::release;
    stream_.opaque = &memory;
    ok_ = inflateInit2(&stream_, gzip ? 16 + MAX_WBITS : MAX_WBITS) == Z_OK;
  }
  ~ZlibDecoder() override {
    if (ok_) inflateEnd(&stream_);
  }

  DecodeStep update(std::string_view in, Output& out) override {
    if (!ok_) {
      return memory_.refused() ? refused_memory(memory_)
                               : corrupt("could not start the zlib decoder");
    }
    while (!in.empty()) {
      if (ended_) {
        // Another gzip member may follow; anything else after the end is corrupt data.
        if (!gzip_ || static_cast<unsigned char>(in.front()) != 0x1f) {
          return corrupt(gzip_ ? "trailing data after the gzip stream"
                               : "trailing data after the deflate stream");
        }
        inflateReset(&stream_);
        ended_ = false;
      }
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
      const std::size_t offered = stream_.avail_in;
      int rc = Z_OK;
      do {
        const std::size_t before = out.size();
        const std::size_t room = out.open();
        stream_.next_out = reinterpret_cast<Bytef*>(out.data.data() + before);
        stream_.avail_out = static_cast<uInt>(room);
        rc = inflate(&stream_, Z_NO_FLUSH);
        const DecodeStep handed = out.settle(before + room - stream_.avail_out);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          if (rc == Z_MEM_ERROR && memory_.refused()) return refused_memory(memory_);
          return corrupt(std::string(gzip_ ? "gzip" : "deflate") + " data is corrupt: " +
                         (stream_.msg ? stream_.msg : "error " + std::to_string(rc)));
        }
        if (handed) return handed;
        if (rc == Z_BUF_ERROR && stream_.avail_in == 0) break;
      } while (rc != Z_STREAM_END && (stream_.avail_in > 0 || stream_.avail_out == 0));
      in.remove_prefix(offered - stream_.avail_in);
      if (rc == Z_STREAM_END) ended_ = true;
    }
    return std::nullopt;
  }

  DecodeStep finish() override {
    if (!ended_) {
      return corrupt(std::string(gzip_ ? "gzip" : "deflate") + " stream ended early");
    }
    return std::nullopt;
  }

 private:
  bool gzip_;
  DecoderMemory& memory_;
  bool ok_ = false;
  bool ended_ = false;
  z_stream stream_{};
};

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
    if (!state_) {
      return memory_.refused() ? refused_memory(memory_)
                               : corrupt("could not start the brotli decoder");
    }
    if (done_) {
      if (!in.empty()) return corrupt("trailing data after the brotli stream");
      return std::nullopt;
    }
    const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    for (;;) {
      const std::size_t before = out.size();
      const std::size_t room = out.open();
      std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(out.data.data() + before);
      std::size_t avail_out = room;
      BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in,
                                                             &avail_out, &next_out, nullptr);
      const DecodeStep handed = out.settle(before + room - avail_out);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        if (memory_.refused()) return refused_memory(memory_);
        return corrupt(std::string("brotli data is corrupt: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
      }
      if (handed) return handed;
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        done_ = true;
        if (avail_in > 0) return corrupt("trailing data after the brotli stream");
        return std::nullopt;
      }
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;
      // NEEDS_MORE_OUTPUT: go round again.
    }
  }

  DecodeStep finish() override {
    if (!done_) return corrupt("brotli stream ended early");
    return std::nullopt;
  }

 private:
  DecoderMemory& memory_;
  BrotliDecoderState* state_;
  bool done_ = false;
};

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
          if (DecodeStep failed = feed(magic, out, taken)) return failed;
          if (in.empty()) break;
        }
        at_frame_start_ = false;
      }
      std::size_t taken = 0;
      if (DecodeStep failed = feed(in, out, taken)) return failed;
      in.remove_prefix(taken);
    }
    return std::nullopt;
  }

  DecodeStep finish() override {
    if (!seen_input_ || !frame_done_ || !magic_.empty()) return corrupt("zstd stream ended early");
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kMagic = 4;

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
      if (handed) return handed;
      if (rc == 0) {
        // A frame is complete and flushed; another frame may follow.
        frame_done_ = true;
        at_frame_start_ = true;
        return std::nullopt;
      }
      frame_done_ = false;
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

std::unique_ptr<Decoder> make_decoder(Coding coding, DecoderMemory& memory) {
  switch (coding) {
    case Coding::gzip:
      return std::make_unique<ZlibDecoder>(true, memory);
    case Coding::deflate:
      return std::make_unique<ZlibDecoder>(false, memory);
    case Coding::br:
      return std::make_unique<BrotliDecoder>(memory);
    case Coding::zstd:
      return std::make_unique<ZstdDecoder>(memory);
    case Coding::identity:
      break;
  }
  return nullptr;
}

// The decoders of a chain, first to run first (the last listed coding), allocating from
// `memory`, which outlives them.
std::vector<std::unique_ptr<Decoder>> make_chain(const std::vector<Coding>& codings,
                                                 DecoderMemory& memory) {
  std::vector<std::unique_ptr<Decoder>> chain;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it != Coding::identity) chain.push_back(make_decoder(*it, memory));
  }
  return chain;
}

std::size_t stages_of(const std::vector<Coding>& codings) {
  return static_cast<std::size_t>(std::count_if(
      codings.begin(), codings.end(), [](Coding coding) { return coding != Coding::identity; }));
}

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

// What the decoders may allocate in all, the stages' output pieces aside.
std::size_t decoders_allowance(const std::vector<Coding>& codings,
                               std::optional<std::string_view> body) {
  return decoders_room(codings, body) - stages_of(codings) * kOutChunk;
}

class DecodingTransform final : public proxy::BodyTransform {
 public:
  DecodingTransform(const std::vector<Coding>& codings, std::size_t piece_limit)
      : memory_(decoders_allowance(codings, std::nullopt)),
        chain_(make_chain(codings, memory_)),
        piece_limit_(piece_limit) {}
  Result<std::string> update(std::string_view input) override {
    std::string data(input);
    for (auto& decoder : chain_) {
      Output out;
      out.limit = piece_limit_;
      if (DecodeStep failed = decoder->update(data, out)) {
        if (failed->kind == DecodeError::Kind::too_large) {
          return Error("a piece of the body decodes to more than " + std::to_string(piece_limit_) +
                       " bytes");
        }
        return Error(std::move(failed->message));
      }
      data = std::move(out.data);
    }
    return data;
  }

  Result<std::string> finish() override {
    // Each stage finishes after the stage before it has handed over everything.
    for (auto& decoder : chain_) {
      if (DecodeStep failed = decoder->finish()) return Error(std::move(failed->message));
    }
    return std::string();
  }

 private:
  DecoderMemory memory_;
  std::vector<std::unique_ptr<Decoder>> chain_;
  std::size_t piece_limit_;
};

}  // namespace

Result<std::vector<Coding>> parse_content_codings(const proxy::Headers& headers) {
  std::vector<Coding> codings;
  for (std::string_view value : headers.get_all("Content-Encoding")) {
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view piece = text::trim(value.substr(0, comma));
      if (!piece.empty()) {
        const std::string name = text::ascii_lower(piece);
        if (name == "gzip") {
          codings.push_back(Coding::gzip);
        } else if (name == "deflate") {
          codings.push_back(Coding::deflate);
        } else if (name == "br") {
          codings.push_back(Coding::br);
        } else if (name == "zstd") {
          codings.push_back(Coding::zstd);
        } else if (name == "identity") {
          codings.push_back(Coding::identity);
        } else {
          return Error("unsupported content coding " + std::string(piece));
        }
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings;
}

namespace {

// Runs the decoders of `codings` over `body` as a pipe: each stage hands its output on to the
// next a piece at a time, so that no stage but the last holds its output, and the last writes
// into `last`. Every stage's output counts against `last.limit`; the decoders allocate from
// `memory`.
DecodeStep run_chain(std::string_view body, const std::vector<Coding>& codings, Output& last,
                     DecoderMemory& memory) {
  std::vector<std::unique_ptr<Decoder>> chain = make_chain(codings, memory);
  const std::size_t stages = chain.size();
  std::vector<Output> between(stages > 0 ? stages - 1 : 0);
  std::vector<PassOn> hand_on(between.size());
  auto output_of = [&](std::size_t stage) -> Output& {
    return stage + 1 == stages ? last : between[stage];
  };
  for (std::size_t stage = 0; stage < between.size(); ++stage) {
    between[stage].limit = last.limit;
    between[stage].pass_on = &hand_on[stage];
    hand_on[stage] = [&chain, &output_of, stage](std::string_view piece) {
      return chain[stage + 1]->update(piece, output_of(stage + 1));
    };
  }
  DecodeStep failed = chain.front()->update(body, output_of(0));
  // Each stage finishes after the stage before it has handed over everything.
  for (std::size_t stage = 0; !failed && stage < stages; ++stage) failed = chain[stage]->finish();
  return failed;
}

}  // namespace

std::size_t decoder_room(const std::vector<Coding>& codings) {
  return decoders_room(codings, std::nullopt);
}

std::size_t decoder_room(const std::vector<Coding>& codings, std::string_view body) {
  return decoders_room(codings, body);
}

DecodedSize measure_decoded(std::string_view body, const std::vector<Coding>& codings,
                            std::size_t limit, std::size_t* decoders_held) {
  if (decoders_held) *decoders_held = 0;
  if (stages_of(codings) == 0) {
    if (body.size() > limit) return DecodeTooLarge{};
    return body.size();
  }
  const PassOn count = [](std::string_view) { return DecodeStep{}; };
  Output counted;
  counted.limit = limit;
  counted.pass_on = &count;
  DecoderMemory memory(decoders_allowance(codings, body));
  const DecodeStep failed = run_chain(body, codings, counted, memory);
  if (decoders_held) *decoders_held = memory.peak() + stages_of(codings) * kOutChunk;
  if (failed) {
    if (failed->kind == DecodeError::Kind::too_large) return DecodeTooLarge{};
    return Error(std::move(failed->message));
  }
  return counted.total();
}

DecodeOutcome decode_body(std::string_view body, const std::vector<Coding>& codings,
                          std::size_t limit, std::optional<std::size_t> decoded_size) {
  if (stages_of(codings) == 0) {
    if (body.size() > limit) return DecodeTooLarge{};
    return std::string(body);
  }
  Output out;
  out.limit = limit;
  // Room for the whole output and one piece past it: the block never grows.
  if (decoded_size) reserve_huge(out.data, std::min(*decoded_size, limit) + kOutChunk);
  DecoderMemory memory(decoders_allowance(codings, body));
  if (DecodeStep failed = run_chain(body, codings, out, memory)) {
    if (failed->kind == DecodeError::Kind::too_large) return DecodeTooLarge{};
    return Error(std::move(failed->message));
  }
  return std::move(out.data);
}

std::shared_ptr<proxy::BodyTransform> make_decoding_transform(const std::vector<Coding>& codings,
                                                              std::size_t piece_limit) {
  return std::make_shared<DecodingTransform>(codings, piece_limit);
}

}  // namespace qvn::pipeline
