// Undoing a body's chain of codings as it streams through the proxy, for bodies forwarded
// without inspection.
#include <optional>
#include <utility>

#include "decoder_room.hpp"
#include "decoding_chain.hpp"

namespace qvn::pipeline {

namespace {

using namespace decoding;

class DecodingTransform final : public proxy::BodyTransform {
 public:
  // A chain past the bound makes no decoder: every update and the finish fail.
  DecodingTransform(const std::vector<Coding>& codings, std::size_t piece_limit)
      : refused_(refused_chain(codings.size())),
        memory_(refused_ ? 0 : decoders_allowance(codings, std::nullopt)),
        piece_limit_(piece_limit) {
    if (!refused_) chain_ = make_chain(codings, memory_);
  }
  Result<std::string> update(std::string_view input) override {
    if (refused_) return *refused_;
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
    if (refused_) return *refused_;
    // Each stage finishes after the stage before it has handed over everything.
    for (auto& decoder : chain_) {
      if (DecodeStep failed = decoder->finish()) return Error(std::move(failed->message));
    }
    return std::string();
  }

 private:
  std::optional<Error> refused_;
  DecoderMemory memory_;
  std::vector<std::unique_ptr<Decoder>> chain_;
  std::size_t piece_limit_;
};

}  // namespace

std::shared_ptr<proxy::BodyTransform> make_decoding_transform(const std::vector<Coding>& codings,
                                                              std::size_t piece_limit) {
  return std::make_shared<DecodingTransform>(codings, piece_limit);
}

}  // namespace qvn::pipeline
