#include <algorithm>
#include <utility>

#include "decoder.hpp"
#include "qvnimbrel/base/huge_pages.hpp"

namespace qvn::pipeline::decoding {

DecodeError corrupt(std::string message) {
  return DecodeError{DecodeError::Kind::corrupt, std::move(message)};
}

DecodeError too_large() {
  return DecodeError{DecodeError::Kind::too_large, {}};
}

DecodeError paused() {
  return DecodeError{DecodeError::Kind::paused, {}};
}

DecodeError refused_memory(const DecoderMemory& memory) {
  return corrupt("decoding the body needs more than its decoders' " +
                 std::to_string(memory.allowance()) + " bytes of memory");
}

std::size_t Output::open() {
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

DecodeStep Output::settle(std::size_t end) {
  data.resize(end);
  if (total() > limit) return too_large();
  if (data.empty()) return std::nullopt;
  if (pass_on == nullptr) return pause_when_kept ? DecodeStep(paused()) : std::nullopt;
  passed += data.size();
  DecodeStep handed = (*pass_on)(data);
  data.clear();
  return handed;
}

}  // namespace qvn::pipeline::decoding
