// What the proxy's data-path sources share: the Asio and Beast names, the two stream types
// (plain TCP and the lean TLS stream) and timed writes. Included only by libs/proxy's sources.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "qvnimbrel/base/close_on_exec.hpp"
#include "qvnimbrel/proxy/awaitable.hpp"
#include "tls_socket.hpp"

namespace qvn::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::string_view kLog = "qvnimbrel::proxy";
// The size of one read from a socket.
inline constexpr std::size_t kChunk = 16 * 1024;
// The size of one piece of a response body relayed to the client: several TLS records.
inline constexpr std::size_t kBodyChunk = 64 * 1024;
// The most a read buffer keeps between exchanges on a kept-alive connection.
inline constexpr std::size_t kIdleBuffer = 4 * 1024;

// The most a read buffer may hold: a whole head (the parser stops it at `header_limit`) plus
// one full read (Beast reads at most 64 KiB at a time). Before each read the buffer holds only
// what the parser could not use yet, an incomplete head or chunk line; once that no longer fits,
// the read fails with http::error::buffer_overflow instead of the buffer growing on, which ends
// a chunk line or trailer section that never finishes.
inline std::size_t read_buffer_limit(std::size_t header_limit) {
  return header_limit + kBodyChunk;
}
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using TlsStream = tls::TlsSocket;
using PlainStream = beast::tcp_stream;

inline std::chrono::seconds secs(unsigned s) {
  return std::chrono::seconds(s);
}

inline std::string error_text(const error_code& ec) {
  return ec.message();
}

// Marks an open socket or acceptor close-on-exec: Asio opens and accepts without it.
template <class Socket>
error_code mark_close_on_exec(Socket& socket) {
  auto marked = set_close_on_exec(socket.native_handle());
  if (marked) return {};
  return error_code(marked.error().os_code, asio::error::get_system_category());
}

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// Keeps the TLS buffers of a stream from piece to piece while a body flows through it, and
// gives them back at the end (nothing to do for a plain stream). Holds the stream's owner, as
// the stream may be dropped on the way.
template <class Stream>
class HeldBuffers {
 public:
  explicit HeldBuffers(Stream* stream) : stream_(stream) { hold(true); }
  ~HeldBuffers() { hold(false); }
  HeldBuffers(const HeldBuffers&) = delete;
  HeldBuffers& operator=(const HeldBuffers&) = delete;
  // The stream went away (or is about to): nothing is given back at the end.
  void forget() { stream_ = nullptr; }

 private:
  void hold(bool on) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (stream_ != nullptr) stream_->hold_buffers(on);
    }
  }
  Stream* stream_;
};

// Writes all of `bytes` within `timeout`; the error, if any.
template <class Stream>
Awaitable<error_code> write_all(Stream& s, std::string_view bytes, std::chrono::seconds timeout) {
  lowest(s).expires_after(timeout);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return ec;
}

}  // namespace qvn::proxy
