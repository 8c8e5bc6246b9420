// The hooks through which the intercepting proxy hands requests to the program. The proxy is
// a listener that accepts proxy connections, asks the program per CONNECT whether to
// intercept, ends TLS with a leaf from the interception authority, hands every request inside
// to an asynchronous request hook, relays responses and WebSocket traffic as streams, and
// tunnels everything else byte for byte.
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
//      A body past the limit of read_body goes on the same way as the original body: the
//      bytes read so far, then the rest as it arrives, unchanged.
//   4. Answer: the core writes the response with Content-Length added and does not contact
//      the upstream. A body the hook left unread is read and dropped when it is at most
//      1 MiB and not held back by "Expect: 100-continue"; otherwise the connection closes
//      after the answer, lingering: what the client still sends is read and dropped for a
//      short while, so that the answer reaches a client busy sending its body.
//   Upstream failures (resolve, connect, TLS verification, no valid response) answer 502.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/proxy/awaitable.hpp"
#include "qvnimbrel/proxy/http_model.hpp"
#include "qvnimbrel/proxy/memory_budget.hpp"

namespace qvn::proxy {

// A streaming transformation of a body (for example a decoder chain). `update` is called
// with each piece of the body as it arrives and returns the bytes to send on; `finish` is
// called once at the end. A transform whose output is handed out a piece at a time returns
// the first from `update` or `finish` and each next one from `more`, which the core calls,
// sending each piece on before it asks for the next, until it returns nothing. An error
// stops the transfer: the upstream request is abandoned and the client gets 502 when nothing
// of the response was sent yet. Nothing goes upstream, the request head included, until the
// transform has handed out something or the body has ended: a body it refuses before that
// never reaches the upstream.
class BodyTransform {
 public:
  virtual ~BodyTransform() = default;
  // The memory the transform holds while it works, once it knows it from the body's first
  // bytes so far and `next` (a coding's header declares its window); 0 until then, and for a
  // transform that holds next to nothing. The core covers it from the request's share of the
  // body budget before it hands `next` to `update` (with no room in time the client gets 503
  // and nothing of the request is sent), and gives the share back as soon as the body has ended:
  // the room is held while the body is transformed, not while the answer streams. The core lets go
  // of the transform then too, so that what it holds is freed with its room.
  virtual std::size_t room_with(std::string_view next) {
    (void)next;
    return 0;
  }
  virtual Result<std::string> update(std::string_view input) = 0;
  virtual Result<std::string> more() { return std::string(); }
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
  over_budget,  // the body memory budget had no room for it in time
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

  // Reads the whole body into memory (de-chunked, as sent by the client, codings not undone)
  // and returns a view of the bytes the core holds, valid until the hook completes.
  // Answers "100 Continue" first when the client asked for it. A second call returns the
  // same bytes. The declared length decides nothing: what arrives does. Once the bytes that
  // arrived pass the budget's free bytes, the read takes from the request's share of the body
  // memory budget, in one step, what memory().need() says for what is known of the body's
  // length (its declared length, at most one piece past the limit; up to that when none is
  // declared), and trims the share to the need of the body it got at the end; when no room
  // comes in time the read fails with over_budget. Bodies larger than `limit` fail with
  // too_large:
  // the bytes read so far are kept, and a Forward without a body of its own sends them on
  // followed by the rest of the body as it arrives.
  virtual Awaitable<std::variant<std::string_view, BodyError>> read_body(std::size_t limit) = 0;
  // The body read by read_body, when it succeeded.
  virtual const std::string* body() const = 0;
  // The request's share of the body memory budget, held until the exchange ends: the hook
  // draws from it for what it makes of the body (a decoded copy, say).
  virtual BudgetShare& memory() = 0;
  // Says that the hook has its outcome and goes on to record it. Until then a drain that
  // reaches its bound answers a request whose body was read 503 (nothing of it went on, and
  // nothing was recorded); from then on it only cuts the connection. False when that 503 came
  // first: the exchange is over, so the hook records nothing, and the core drops whatever it
  // returns (nothing is forwarded). May be called from any thread.
  [[nodiscard]] virtual bool mark_decided() { return true; }
};

// The request hook. Runs on the connection's own thread; it must never block: blocking work
// goes through offload() (blocking_pool.hpp).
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

}  // namespace qvn::proxy
