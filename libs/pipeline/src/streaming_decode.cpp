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
// at most 18 bytes, a brotli stream's window is in its first byte). The stages pass their
// output on to one another a piece at a time, and the last stage's output is handed out a
// piece at a time (`update`, then `more` until it gives nothing): what a piece of the body
// decodes to is never held whole. The decoders are freed as soon as the body has ended.
class DecodingTransform final : public proxy::BodyTransform {
 public:
  // A chain past the bound makes no decoder: every update and the finish fail, as they do
  // once a decode has failed.
  DecodingTransform(const std::vector<Coding>& codings, std::size_t piece_limit)
      : codings_(codings), refused_(refused_chain(codings.size())), piece_limit_(piece_limit) {}

  std::size_t room_with(std::string_view next) override {
    if (refused_ || ended_) return 0;
    if (memory_) return room_of(memory_->allowance());
    const std::string head = pending_ + std::string(next.substr(0, kHeadBytes));
    const std::optional<std::size_t> allowance = streamed_decoders_allowance(codings_, head);
    return allowance ? room_of(*allowance) : 0;
  }

  Result<std::string> update(std::string_view input) override {
    if (refused_) return *refused_;
    if (ended_) return Error("the body has already ended");
    std::string data;
    if (!memory_) {
      pending_.append(input);
      const std::optional<std::size_t> allowance = streamed_decoders_allowance(codings_, pending_);
      if (!allowance) return std::string();
      start(*allowance);
      data = std::exchange(pending_, std::string());
      input = data;
    }
    if (chain_.empty()) return std::string(input);
    for (auto& out : outputs_) out.passed = 0;  // the limit is of what one piece decodes to
    return handed_out(chain_.front()->update(input, outputs_.front()));
  }

  Result<std::string> more() override {
    if (!memory_) return std::string();
    // The stages go on from the last that paused: what it holds comes before anything the
    // stages ahead of it still hold.
    for (std::size_t stage = chain_.size(); stage-- > 0;) {
      if (!chain_[stage]->paused()) continue;
      if (DecodeStep step = chain_[stage]->resume(outputs_[stage])) return handed_out(step);
    }
    if (!finishing_) return taken_last();
    return end_chain(taken_last());
  }

  Result<std::string> finish() override {
    if (refused_) return *refused_;
    if (ended_) return std::string();
    std::string first;
    if (!memory_) {
      // The body ended inside the first header: the decoders say what they make of it.
      start(decoders_allowance(codings_, pending_));
      const std::string data = std::exchange(pending_, std::string());
      auto decoded = handed_out(chain_.front()->update(data, outputs_.front()));
      if (!decoded) return decoded;
      first = std::move(*decoded);
    }
    finishing_ = true;
    for (const auto& decoder : chain_) {
      if (decoder->paused()) return first;  // `more` hands out the rest, then ends
    }
    return end_chain(std::move(first));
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
    const std::size_t stages = chain_.size();
    outputs_ = std::vector<Output>(stages);
    hand_on_ = std::vector<PassOn>(stages > 0 ? stages - 1 : 0);
    for (std::size_t stage = 0; stage < stages; ++stage) {
      outputs_[stage].limit = piece_limit_;
      if (stage + 1 == stages) {
        outputs_[stage].pause_when_kept = true;
        continue;
      }
      hand_on_[stage] = [this, stage](std::string_view piece) {
        return chain_[stage + 1]->update(piece, outputs_[stage + 1]);
      };
      outputs_[stage].pass_on = &hand_on_[stage];
    }
  }

  // The last stage's output so far, taken out of it (it counts on towards the piece's limit).
  std::string taken_last() {
    if (outputs_.empty()) return std::string();
    Output& last = outputs_.back();
    last.passed += last.data.size();
    return std::exchange(last.data, std::string());
  }

  // What a step of the chain hands out: the last stage's output when it went well or paused,
  // the error (and the decoders freed) when not.
  Result<std::string> handed_out(const DecodeStep& step) {
    if (step && step->kind != DecodeError::Kind::paused) {
      std::string message = step->kind == DecodeError::Kind::too_large
                                ? "a piece of the body decodes to more than " +
                                      std::to_string(piece_limit_) + " bytes"
                                : step->message;
      return failed(Error(std::move(message)));
    }
    return taken_last();
  }

  // Each stage finishes after the stage before it has handed over everything; then the
  // decoders are freed, before the answer streams.
  Result<std::string> end_chain(std::string last) {
    for (auto& decoder : chain_) {
      if (DecodeStep stopped = decoder->finish()) return failed(Error(std::move(stopped->message)));
    }
    free_decoders();
    return last;
  }

  Error failed(Error error) {
    free_decoders();
    refused_ = error;
    return error;
  }

  void free_decoders() {
    ended_ = true;
    hand_on_.clear();
    outputs_.clear();
    chain_.clear();  // before the memory they allocate from
    memory_.reset();
  }

  std::vector<Coding> codings_;
  std::optional<Error> refused_;  // the chain's refusal, or the error a decode failed with
  std::string pending_;           // the first bytes, until the first header is whole
  std::optional<DecoderMemory> memory_;
  std::vector<std::unique_ptr<Decoder>> chain_;
  std::vector<Output> outputs_;  // each stage's
  std::vector<PassOn> hand_on_;  // each stage's to the next
  std::size_t piece_limit_;
  bool finishing_ = false;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<proxy::BodyTransform> make_decoding_transform(const std::vector<Coding>& codings,
                                                              std::size_t piece_limit) {
  return std::make_shared<DecodingTransform>(codings, piece_limit);
}

}  // namespace qvn::pipeline
