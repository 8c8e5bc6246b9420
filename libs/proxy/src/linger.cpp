#include "linger.hpp"

#include <vector>

namespace qvn::proxy {

Awaitable<void> close_lingering(PlainStream& client) {
  error_code ec;
  client.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // The stream's time-out closes the socket when the time is up, which ends the read.
  client.expires_after(kLingerTime);
  std::vector<char> sink(kChunk);
  for (std::uint64_t dropped = 0; dropped < kLingerBytes;) {
    auto [read_ec, n] = co_await client.async_read_some(asio::buffer(sink), kTuple);
    if (read_ec) break;
    dropped += n;
  }
  client.expires_never();
}

}  // namespace qvn::proxy
