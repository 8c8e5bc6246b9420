// Undoing a body's chain of codings whole in memory: measuring what it decodes to, and
// decoding it into one block.
#include "decoding_chain.hpp"

#include <algorithm>
#include <utility>

#include "decoder_room.hpp"
#include "qvnimbrel/base/huge_pages.hpp"

namespace qvn::pipeline {

namespace decoding {

namespace {

std::unique_ptr<Decoder> make_decoder(Coding coding, DecoderMemory& memory) {
  switch (coding) {
    case Coding::gzip:
      return make_zlib_decoder(true, memory);
    case Coding::deflate:
      return make_zlib_decoder(false, memory);
    case Coding::br:
      return make_brotli_decoder(memory);
    case Coding::zstd:
      return make_zstd_decoder(memory);
    case Coding::identity:
      break;
  }
  return nullptr;
}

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

std::optional<Error> refused_chain(std::size_t listed) {
  if (listed <= kMostCodings) return std::nullopt;
  return Error("the body lists more than " + std::to_string(kMostCodings) + " content codings");
}

std::vector<std::unique_ptr<Decoder>> make_chain(const std::vector<Coding>& codings,
                                                 DecoderMemory& memory) {
  std::vector<std::unique_ptr<Decoder>> chain;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it != Coding::identity) chain.push_back(make_decoder(*it, memory));
  }
  return chain;
}

}  // namespace decoding

using namespace decoding;

DecodedSize measure_decoded(std::string_view body, const std::vector<Coding>& codings,
                            std::size_t limit, std::size_t* decoders_held) {
  if (decoders_held) *decoders_held = 0;
  if (std::optional<Error> refused = refused_chain(codings.size())) return std::move(*refused);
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
  if (std::optional<Error> refused = refused_chain(codings.size())) return std::move(*refused);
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

}  // namespace qvn::pipeline
