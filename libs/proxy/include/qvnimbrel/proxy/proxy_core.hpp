// The intercepting HTTPS proxy core: a listener that accepts proxy connections, asks the
// program per CONNECT whether to intercept, ends TLS with a leaf from the interception
// authority, hands every request inside to an asynchronous request hook, relays responses
// and WebSocket traffic as streams, and tunnels everything else byte for byte.
//
// This header does not include Beast or the heavy parts of Asio; the hooks are coroutines
// (boost::asio::awaitable) so that they can await the request body, blocking work and
// network calls without holding an event-loop thread.
//
// How a hook is called, per request:
//   1. The core reads the request head, removes the hop-by-hop fields and calls the request
//      hook with a ProxyRequest. The body has not been read yet.
//   2. The hook may read the whole body (read_body), change `head` in place, and then
//      returns Forward or Answer.
//   3. Forward: the core connects upstream (lazily, once per tunnel; always to the tunnel's
//      CONNECT target) and sends the head with
//        - Forward::body when set (held whole: sent with Content-Length, never chunked),
//        - else the body the hook read, held whole the same way,
//        - else the original body streamed through as it arrives, through
//          Forward::transform when one is given (sent chunked, since the length changes).
//      The response streams back unchanged.
//   4. Answer: the core writes the response with Content-Length added and does not contact
//      the upstream. A body the hook left unread is read and dropped when it is at most
//      1 MiB and not held back by "Expect: 100-continue"; otherwise the connection closes
//      after the answer.
//   Upstream failures (resolve, connect, TLS verification, no valid response) answer 502.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/proxy/http_model.hpp"

namespace boost::asio {
class io_context;
}

namespace qvn::ca {
class InterceptionAuthority;
}

namespace qvn::proxy {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// A streaming transformation of a body (for example a decoder chain). `update` is called
// with each piece of the body as it arrives and returns the bytes to send on; `finish` is
// called once at the end. An error stops the transfer: the upstream request is abandoned
// and the client gets 502 when nothing of the response was sent yet.
class BodyTransform {
 public:
  virtual ~BodyTransform() = default;
  virtual Result<std::string> update(std::string_view input) = 0;
  virtual Result<std::string> finish() = 0;
};

struct Forward {
  // Set: this is the body to send, held whole (Content-Length is set to its size and any
  // Transfer-Encoding is dropped).
  std::optional<std::string> body;
  // Only when `body` is unset and the hook did not read the body: applied to the original
  // body while it streams.
  std::shared_ptr<BodyTransform> transform;
};

struct Answer {
  Response response;
};

using Outcome = std::variant<Forward, Answer>;

// Why read_body failed.
enum class BodyError {
  too_large,    // more than the limit
  client_gone,  // the client closed or reset the connection, or timed out
  bad_framing,  // malformed chunked coding
};
std::string_view body_error_text(BodyError error);

// One request inside an intercepted tunnel (or a plain-HTTP proxy request), as given to the
// request hook. Valid until the hook's coroutine completes.
class ProxyRequest {
 public:
  virtual ~ProxyRequest() = default;

  // The head; the hook may change it in place (method, target, headers). The URI's host is
  // only informative: the upstream is always the tunnel's CONNECT target.
  RequestHead head;

  // The tunnel's CONNECT target (or the absolute-form authority for plain HTTP).
  virtual std::string_view connect_host() const = 0;
  virtual std::uint16_t connect_port() const = 0;
  // True inside a TLS-terminated tunnel, false for plain HTTP.
  virtual bool is_tls() const = 0;

  // Whether the request has a body at all, and its declared length when it has one
  // (absent for a chunked body).
  virtual bool has_body() const = 0;
  virtual std::optional<std::uint64_t> content_length() const = 0;

  // Reads the whole body into memory (de-chunked, as sent by the client, codings not undone).
  // Answers "100 Continue" first when the client asked for it. A second call returns the
  // same bytes. Bodies larger than `limit` fail with too_large (the bytes read so far are
  // dropped and the connection will be closed after the exchange).
  virtual Awaitable<std::variant<std::string, BodyError>> read_body(std::size_t limit) = 0;
  // The body read by read_body, when it succeeded.
  virtual const std::string* body() const = 0;
};

// The request hook. Runs on the connection's own thread; it must never block: blocking work
// goes through run_blocking().
using RequestHook = std::function<Awaitable<Outcome>(ProxyRequest& request)>;

// Asked once per CONNECT with the target's host name (no port); true ends TLS and calls the
// request hook for the requests inside, false tunnels the bytes unread. Called on the
// event loop: must be quick and must not block.
using InterceptFilter = std::function<bool(std::string_view host)>;

enum class WsDirection { client_to_server, server_to_client };

// One WebSocket message (or a control frame) as observed on the relayed bytes.
struct WsMessage {
  enum class Kind { text, binary, ping, pong, close, frame };
  Kind kind = Kind::frame;
  // The payload length in bytes: for a fragmented message the sum of its fragments; for the
  // raw `frame` kind the payload of that single frame.
  std::uint64_t payload_bytes = 0;
  bool masked = false;  // meaningful for raw frames
};

struct WsContext {
  WsDirection direction = WsDirection::client_to_server;
  std::string uri;  // the URI of the request that was upgraded
};

// Observes each WebSocket message in each direction; the bytes are relayed unchanged
// whatever it does. Runs on the connection's thread; must be quick.
using WebSocketHook = std::function<void(const WsContext&, const WsMessage&)>;

struct ProxyConfig {
  // "127.0.0.1:20000", "[::1]:8080" or a port of 0 for any free port.
  std::string listen;
  std::shared_ptr<const ca::InterceptionAuthority> authority;
  InterceptFilter should_intercept;
  RequestHook on_request;
  WebSocketHook on_websocket;  // may be empty

  // Threads that serve connections, each running an event loop of its own (0: one per
  // processor). The io_context given to bind() only runs the accept loop.
  unsigned connection_threads = 0;

  // Time-outs in seconds.
  unsigned connect_timeout_s = 30;         // upstream TCP connect and TLS handshake
  unsigned handshake_timeout_s = 30;       // client TLS handshake and the CONNECT head
  unsigned client_idle_timeout_s = 120;    // between requests on a kept-alive connection
  unsigned read_timeout_s = 60;            // a stalled read of a request head or body
  unsigned upstream_idle_timeout_s = 600;  // a stalled upstream response (model replies are slow)
  unsigned tunnel_idle_timeout_s = 3600;   // a pass-through tunnel or WebSocket with no traffic
  std::size_t header_limit = 64 * 1024;    // request or response head
};

// Runs a blocking function (SQLite, file reads, attachment extraction) on the process-wide
// blocking pool (a thread pool separate from the event-loop threads, made on first use) and
// resumes the awaiting coroutine on its own executor when it is done. Exceptions thrown by
// `work` are caught and logged. Usable from any coroutine, not only from hooks.
Awaitable<void> run_blocking(std::function<void()> work);

// The same for a function with a result; an exception thrown by `work` is rethrown in the
// awaiting coroutine (the core answers 502 when it escapes a request hook).
// g++ 12 mishandles a capturing lambda temporary inside a co_await expression (its captures
// are destroyed twice), so callers name the function object before awaiting:
//   auto job = [&] { return work(); };  co_await blocking(job);
// and the job is built here as a named std::function for the same reason.
template <class F>
Awaitable<std::invoke_result_t<F>> blocking(F work) {
  using R = std::invoke_result_t<F>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job = [&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await run_blocking(std::move(job));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    std::function<void()> job = [&] {
      try {
        out.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await run_blocking(std::move(job));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

// The proxy server: a bound listener and the state its connections share.
class ProxyServer {
 public:
  // Binds the listen address on `io`; fails with the system's text (for example
  // "Address already in use (os error 98)"). Also builds the TLS contexts and starts the
  // connection threads.
  static Result<std::unique_ptr<ProxyServer>> bind(boost::asio::io_context& io, ProxyConfig config);
  // Stops the connection threads (call from any thread but those); open connections are cut.
  ~ProxyServer();

  // The bound port (useful with port 0) and address text ("127.0.0.1:PORT").
  std::uint16_t local_port() const;
  std::string local_address() const;

  // The accept loop: every accepted connection runs as its own task on one of the server's
  // connection threads (ProxyConfig::connection_threads).
  // Completes with success after stop(), or when the awaiting task is cancelled (for example
  // by an awaitable `||` race): the listener closes and no new connection is accepted, while
  // the connections already accepted go on until the server is destroyed (which stops the
  // connection threads and cuts what is still open). Accept errors are logged
  // ("Failed to accept incoming connection") and serving goes on, with a pause when the
  // process is out of file descriptors.
  Awaitable<Result<void>> serve();
  // Closes the listener; serve() then completes. Thread-safe.
  void stop();

  // For programs that need nothing else on the loop: runs the accept loop on `threads` threads
  // of the io_context given to bind() until stop(), then stops it and the connection threads,
  // which cuts the connections still open. Blocks the calling thread.
  Result<void> run(unsigned threads = 1);

  // The number of connections currently being served.
  std::size_t active_connections() const;

  struct Impl;

 private:
  explicit ProxyServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Runs `io` on `threads` threads (0: one per processor), the calling thread among them, until
// io.stop() is called or it runs out of work; joins them, then stops the connection threads of
// every ProxyServer bound to `io`, which cuts the connections still open (tasks still waiting
// there are abandoned, never resumed).
void run_io_threads(boost::asio::io_context& io, unsigned threads);

// Raises the soft limit of open files to the hard limit (best effort).
void raise_open_file_limit();

}  // namespace qvn::proxy
