// Undoing a body's chain of codings as it streams through the proxy, for bodies forwarded
// without inspection.
#include <optional>
#include <utility>

#include "decoder_room.hpp"
#include "decoding_chain.hpp"

namespace qvn::pipeline {

namespace {

using namespace decoding;

// The decoders are made once the header of the coding undone first has arrived, with the
// room its window needs: until then the body's first bytes are kept (a zstd frame header is
// at most 18 bytes, a brotli stream's window is in its first byte).
class DecodingTransform final : public proxy::BodyTransform {
 public:
  // A chain past the bound makes no decoder: every update and the finish fail.
  DecodingTransform(const std::vector<Coding>& codings, std::size_t piece_limit)
      : codings_(codings), refused_(refused_chain(codings.size())), piece_limit_(piece_limit) {}

  std::size_t room_with(std::string_view next) override {
    if (refused_) return 0;
    if (memory_) return room_of(memory_->allowance());
    const std::string head = pending_ + std::string(next.substr(0, kHeadBytes));
    const std::optional<std::size_t> allowance = streamed_decoders_allowance(codings_, head);
    return allowance ? room_of(*allowance) : 0;
  }

  Result<std::string> update(std::string_view input) override {
    if (refused_) return *refused_;
    std::string data;
    if (!memory_) {
      pending_.append(input);
      const std::optional<std::size_t> allowance = streamed_decoders_allowance(codings_, pending_);
      if (!allowance) return std::string();
      start(*allowance);
      data = std::exchange(pending_, std::string());
    } else {
      data.assign(input);
    }
    return decode(std::move(data));
  }

  Result<std::string> finish() override {
    if (refused_) return *refused_;
    std::string last;
    if (!memory_) {
      // The body ended inside the first header: the decoders say what they make of it.
      start(decoders_allowance(codings_, pending_));
      auto decoded = decode(std::exchange(pending_, std::string()));
      if (!decoded) return decoded;
      last = std::move(*decoded);
    }
    // Each stage finishes after the stage before it has handed over everything.
    for (auto& decoder : chain_) {
      if (DecodeStep failed = decoder->finish()) return Error(std::move(failed->message));
    }
    return last;
  }

 private:
  // Enough of the body's first bytes for any coding's header.
  static constexpr std::size_t kHeadBytes = 32;

  std::size_t room_of(std::size_t allowance) const {
    return allowance + stages_of(codings_) * kOutChunk;
  }

  void start(std::size_t allowance) {
    memory_.emplace(allowance);
    chain_ = make_chain(codings_, *memory_);
  }

  Result<std::string> decode(std::string data) {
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

  std::vector<Coding> codings_;
  std::optional<Error> refused_;
  std::string pending_;  // the first bytes, until the first header is whole
  std::optional<DecoderMemory> memory_;
  std::vector<std::unique_ptr<Decoder>> chain_;
  std::size_t piece_limit_;
};

}  // namespace

std::shared_ptr<proxy::BodyTransform> make_decoding_transform(const std::vector<Coding>& codings,
                                                              std::size_t piece_limit) {
  return std::make_shared<DecodingTransform>(codings, piece_limit);
}

}  // namespace qvn::pipeline
