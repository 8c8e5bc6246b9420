// Relaying bytes one way between two streams, for pass-through tunnels and WebSocket relays.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "qvnimbrel/proxy/websocket_observer.hpp"
#include "stream_io.hpp"

namespace qvn::proxy {

// Copies bytes from one stream to another until EOF or an error, `initial` first; feeds
// `observer` (may be null) on the way. With `half_close`, the EOF of `from` is passed on as a
// shutdown of `to`'s sending side (the other direction goes on); otherwise an end of either
// side closes both.
template <class From, class To>
Awaitable<void> pump(From& from, To& to, std::string initial, WsFrameObserver* observer,
                     std::chrono::seconds idle, bool half_close) {
  std::vector<char> buf(kChunk);
  if (!initial.empty()) {
    if (observer != nullptr) observer->feed(initial);
    if (co_await write_all(to, initial, idle)) co_return;
  }
  for (;;) {
    lowest(from).expires_after(idle);
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      if (observer != nullptr) observer->feed(std::string_view(buf.data(), n));
      if (auto wec = co_await write_all(to, std::string_view(buf.data(), n), idle)) {
        error_code ignored;
        lowest(from).socket().close(ignored);
        co_return;
      }
    }
    if (ec) {
      error_code ignored;
      if (half_close && ec == asio::error::eof) {
        lowest(to).socket().shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        lowest(to).socket().close(ignored);
        lowest(from).socket().close(ignored);
      }
      co_return;
    }
  }
}

}  // namespace qvn::proxy
