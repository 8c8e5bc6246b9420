#include "qvnimbrel/pipeline/body_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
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
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ok_ = inflateInit2(&stream_, gzip ? 16 + MAX_WBITS : MAX_WBITS) == Z_OK;
  }
  ~ZlibDecoder() override {
    if (ok_) inflateEnd(&stream_);
  }

  DecodeStep update(std::string_view in, Output& out) override {
    if (!ok_) return corrupt("could not start the zlib decoder");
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
  bool ok_ = false;
  bool ended_ = false;
  z_stream stream_{};
};

class BrotliDecoder final : public Decoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }

  DecodeStep update(std::string_view in, Output& out) override {
    if (!state_) return corrupt("could not start the brotli decoder");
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
  BrotliDecoderState* state_;
  bool done_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {
    if (stream_) {
      ZSTD_initDStream(stream_);
      // Refuse frames that ask for an absurd window (memory bound of the decoder).
      ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 27);
    }
  }
  ~ZstdDecoder() override {
    if (stream_) ZSTD_freeDStream(stream_);
  }

  DecodeStep update(std::string_view in, Output& out) override {
    if (!stream_) return corrupt("could not start the zstd decoder");
    if (in.empty()) return std::nullopt;
    seen_input_ = true;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      const std::size_t before = out.size();
      const std::size_t room = out.open();
      ZSTD_outBuffer output{out.data.data() + before, room, 0};
      std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
      const DecodeStep handed = out.settle(before + output.pos);
      if (ZSTD_isError(rc)) {
        return corrupt(std::string("zstd data is corrupt: ") + ZSTD_getErrorName(rc));
      }
      if (handed) return handed;
      if (rc == 0) {
        // A frame is complete and flushed; another frame may follow.
        frame_done_ = true;
        if (input.pos == input.size) break;
        continue;
      }
      frame_done_ = false;
      if (input.pos == input.size && output.pos < room) break;
    }
    return std::nullopt;
  }

  DecodeStep finish() override {
    if (!seen_input_ || !frame_done_) return corrupt("zstd stream ended early");
    return std::nullopt;
  }

 private:
  ZSTD_DStream* stream_;
  bool frame_done_ = false;
  bool seen_input_ = false;
};

std::unique_ptr<Decoder> make_decoder(Coding coding) {
  switch (coding) {
    case Coding::gzip:
      return std::make_unique<ZlibDecoder>(true);
    case Coding::deflate:
      return std::make_unique<ZlibDecoder>(false);
    case Coding::br:
      return std::make_unique<BrotliDecoder>();
    case Coding::zstd:
      return std::make_unique<ZstdDecoder>();
    case Coding::identity:
      break;
  }
  return nullptr;
}

// The decoders of a chain, first to run first (the last listed coding).
std::vector<std::unique_ptr<Decoder>> make_chain(const std::vector<Coding>& codings) {
  std::vector<std::unique_ptr<Decoder>> chain;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it != Coding::identity) chain.push_back(make_decoder(*it));
  }
  return chain;
}

class DecodingTransform final : public proxy::BodyTransform {
 public:
  DecodingTransform(const std::vector<Coding>& codings, std::size_t piece_limit)
      : chain_(make_chain(codings)), piece_limit_(piece_limit) {}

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
// into `last`. Every stage's output counts against `last.limit`.
DecodeStep run_chain(std::string_view body, const std::vector<Coding>& codings, Output& last) {
  std::vector<std::unique_ptr<Decoder>> chain = make_chain(codings);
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

bool has_expanding(const std::vector<Coding>& codings) {
  return std::any_of(codings.begin(), codings.end(),
                     [](Coding coding) { return coding != Coding::identity; });
}

}  // namespace

DecodedSize measure_decoded(std::string_view body, const std::vector<Coding>& codings,
                            std::size_t limit) {
  if (!has_expanding(codings)) {
    if (body.size() > limit) return DecodeTooLarge{};
    return body.size();
  }
  const PassOn count = [](std::string_view) { return DecodeStep{}; };
  Output counted;
  counted.limit = limit;
  counted.pass_on = &count;
  if (DecodeStep failed = run_chain(body, codings, counted)) {
    if (failed->kind == DecodeError::Kind::too_large) return DecodeTooLarge{};
    return Error(std::move(failed->message));
  }
  return counted.total();
}

DecodeOutcome decode_body(std::string_view body, const std::vector<Coding>& codings,
                          std::size_t limit, std::optional<std::size_t> decoded_size) {
  if (!has_expanding(codings)) {
    if (body.size() > limit) return DecodeTooLarge{};
    return std::string(body);
  }
  Output out;
  out.limit = limit;
  // Room for the whole output and one piece past it: the block never grows.
  if (decoded_size) reserve_huge(out.data, std::min(*decoded_size, limit) + kOutChunk);
  if (DecodeStep failed = run_chain(body, codings, out)) {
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
