// Fuzzes the request-body decoders (gzip, deflate, br, zstd, identity and chains of them).
// Byte 0 chooses up to three codings, byte 1 where the streaming transform's input is
// split; the rest is the body. The whole-body decoder and the streaming transform must
// agree: the same bytes when the whole decoder succeeds, an error from both when it fails
// (see uses_zstd and reads_in_one_piece for what libzstd does differently; its legacy frame
// formats, which it read whole but not always in pieces, are refused by both).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qvnimbrel/pipeline/body_decoding.hpp"

namespace {

using namespace qvn::pipeline;
using namespace qvn::proxy;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "body_decode_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr Coding kCodings[] = {Coding::gzip, Coding::deflate, Coding::br, Coding::zstd,
                               Coding::identity};
// Keeps the fuzzer's memory small; the proxy's own cap is far larger.
constexpr std::size_t kLimit = std::size_t(8) << 20;

// The transform's output for `body` in two pieces, or nothing when it reported an error.
// Stops (as if too large) once the output passes kLimit.
std::optional<std::string> stream(const std::vector<Coding>& codings, std::string_view body,
                                  std::size_t split, bool& too_large) {
  auto transform = make_decoding_transform(codings);
  std::string out;
  // Takes what a step hands out, then what `more` hands out after it until it gives nothing.
  auto take = [&](qvn::Result<std::string> r) {
    for (;;) {
      if (!r) return false;
      if (r->empty()) return true;
      out += *r;
      if (out.size() > kLimit) {
        too_large = true;
        return false;
      }
      r = transform->more();
    }
  };
  for (std::string_view piece : {body.substr(0, split), body.substr(split)}) {
    if (!take(transform->update(piece))) return std::nullopt;
  }
  if (!take(transform->finish())) return std::nullopt;
  return out;
}

// libzstd checks a frame's declared content size when it decodes the frame in one go but
// not when the frame arrives in pieces, so a zstd body whose size does not match can be
// refused whole and accepted streamed (reported). Only the other direction is checked.
bool uses_zstd(const std::vector<Coding>& codings) {
  for (Coding coding : codings) {
    if (coding == Coding::zstd) return true;
  }
  return false;
}

// libzstd also reads some frames of the current format only when they arrive in one piece
// (its one-pass path): a frame of content size 0 with an empty RLE block is refused by the
// streaming decoder at every split and read whole. A zstd body the split transform refuses
// is compared fed in one piece instead: the split is then libzstd's concern, the rest ours.
bool reads_in_one_piece(const std::vector<Coding>& codings, std::string_view body,
                        const std::string& decoded) {
  bool too_large = false;
  const std::optional<std::string> whole = stream(codings, body, body.size(), too_large);
  return whole && *whole == decoded;
}

// A streamed body's decoders get the room of the window its first header declares: a zstd
// body whose later frame declares a larger one (a room measuring the whole body finds) is
// refused streamed by design.
bool declares_more_later(const std::vector<Coding>& codings, std::string_view body) {
  return decoder_room(codings, body) > make_decoding_transform(codings)->room_with(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::vector<Coding> codings;
  unsigned selector = data[0];
  const unsigned count = 1 + selector % 3;
  selector /= 3;
  for (unsigned i = 0; i < count; ++i) {
    codings.push_back(kCodings[selector % 5]);
    selector /= 5;
  }
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split = body.empty() ? 0 : data[1] % (body.size() + 1);

  const DecodeOutcome whole = decode_body(body, codings, kLimit);
  if (std::holds_alternative<DecodeTooLarge>(whole)) return 0;

  bool too_large = false;
  const std::optional<std::string> streamed = stream(codings, body, split, too_large);
  if (too_large) fail("streaming output passed the limit the whole decoder kept", body);
  if (const auto* decoded = std::get_if<std::string>(&whole)) {
    if (decoded->size() > kLimit) fail("decoded body past the limit", body);
    if (!streamed) {
      if (!uses_zstd(codings) ||
          (!reads_in_one_piece(codings, body, *decoded) && !declares_more_later(codings, body))) {
        fail("streaming decoder refused what the whole decoder read", body);
      }
    } else if (*streamed != *decoded) {
      fail("streaming and whole decoders differ", body);
    }
  } else if (streamed && !uses_zstd(codings)) {
    fail("streaming decoder accepted what the whole decoder refused", body);
  }
  return 0;
}
