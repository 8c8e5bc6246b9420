#include "qvnimbrel/pipeline/body_room.hpp"

#include <algorithm>
#include <limits>

namespace qvn::pipeline {

namespace {

// Texts up to this size are inspected in place, with no room of their own beside them.
constexpr std::size_t kInlineText = 64 * 1024;
// What inspection of a text needs beside it (the assembled texts, their masked copies), as a
// multiple of its size.
constexpr std::size_t kInspectionFactor = 1;
// The most that gzip or deflate expands its input, and the little a stream adds past that.
constexpr std::size_t kMostDeflateRatio = 1032;
constexpr std::size_t kDeflateSlack = 1024;

}  // namespace

std::size_t most_decoded(const std::vector<Coding>& codings, std::size_t coded_bytes) {
  std::size_t expanding = 0;
  bool bounded = true;
  for (Coding coding : codings) {
    if (coding == Coding::identity) continue;
    ++expanding;
    if (coding != Coding::gzip && coding != Coding::deflate) bounded = false;
  }
  if (expanding == 0) return coded_bytes;
  constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();
  if (expanding > 1 || !bounded || coded_bytes > kNoBound / kMostDeflateRatio) return kNoBound;
  return coded_bytes * kMostDeflateRatio + kDeflateSlack;
}

std::size_t body_room(const std::optional<std::vector<Coding>>& codings, proxy::BodyLength body,
                      std::optional<std::size_t> decoded, std::size_t limit, std::size_t decoders) {
  if (body.most > limit && body.known) return body.most;
  const std::size_t raw = std::min(body.most, limit);
  std::size_t text = raw;
  std::size_t beside = 0;
  if (codings) {
    if (decoded && *decoded > limit) return body.most;
    text = decoded ? *decoded : std::min(limit, most_decoded(*codings, raw));
    beside = decoders;
  }
  if (text > kInlineText) beside = std::max(beside, kInspectionFactor * text);
  const std::size_t room = (codings ? raw + text : raw) + beside;
  // A chunked body past the limit goes on as it came; short of it, it is inspected.
  return std::max(room, body.most);
}

}  // namespace qvn::pipeline
