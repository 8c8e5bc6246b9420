// Fuzzes the extension endpoint's request reader and router. The first byte seeds the
// sizes of the reads; the rest is what the client sends. The same bytes fed in reads of
// other sizes must give the same outcome, the reader never holds more than its limit
// plus one read, and a stored event is always a blocked extension event.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qvnimbrel/pipeline/extension_endpoint.hpp"

namespace {

using namespace qvn::pipeline;
using State = ExtensionRequestReader::State;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "extension_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Feeds `bytes` in reads of sizes drawn from `seed` (1 .. kExtensionReadChunk), then the
// close of the client's side, the way the endpoint reads a connection.
ExtensionRequestReader read_all(std::string_view bytes, std::uint32_t seed) {
  ExtensionRequestReader reader;
  std::size_t offset = 0;
  while (offset < bytes.size() && reader.state() == State::need_more) {
    std::size_t n = kExtensionReadChunk;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = 1 + (seed >> 8) % kExtensionReadChunk;
    }
    n = std::min(n, bytes.size() - offset);
    const State before = reader.state();
    reader.feed(bytes.substr(offset, n));
    if (before != State::need_more && reader.state() != before)
      fail("a final state changed", bytes);
    offset += n;
  }
  if (reader.state() == State::need_more) reader.feed({});
  if (reader.state() == State::need_more) fail("reader still waits after the close", bytes);
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const ExtensionRequestReader whole = read_all(bytes, 0);
  const ExtensionRequestReader pieces = read_all(bytes, data[0] | 0x100u);
  if (whole.state() != pieces.state()) fail("outcome depends on the read sizes", bytes);
  if (whole.state() != State::complete) return 0;

  const ExtensionRequest& a = whole.request();
  const ExtensionRequest& b = pieces.request();
  if (a.method != b.method || a.target != b.target || a.headers != b.headers || a.body != b.body) {
    fail("request depends on the read sizes", bytes);
  }
  if (a.body.size() > kExtensionRequestLimit) fail("body past the limit", bytes);

  const ExtensionRoute route = route_extension_request(a);
  if (route.kind == ExtensionRoute::Kind::store) {
    if (route.event.decision != "block" || route.event.surface != "extension") {
      fail("stored event is not a blocked extension event", bytes);
    }
    if (route.event.ts && !(*route.event.ts >= 0)) fail("negative event time", bytes);
  }
  const std::string reply = extension_reply(extension_status_text(route.kind));
  if (reply.rfind("HTTP/1.1 ", 0) != 0) fail("reply is not HTTP", reply);
  return 0;
}
