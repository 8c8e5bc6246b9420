// The request on its way upstream: the upstream connection of the session, the request head
// with our own framing, and the body held whole or streamed as it arrives.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <type_traits>
#include <utility>

#include "host_port.hpp"
#include "qvnimbrel/base/log.hpp"
#include "replies.hpp"
#include "session.hpp"
#include "upstream.hpp"

namespace qvn::proxy {

namespace {

// The request head as it goes upstream, without its blank line; the framing fields are ours
// (added by the caller).
std::string upstream_head_text(RequestHead& out, const std::string& host, std::uint16_t port,
                               bool tls) {
  out.headers.remove("Content-Length");
  out.headers.remove("Transfer-Encoding");
  std::string text = out.method + " " + out.target + " HTTP/1.1\r\n";
  if (!out.headers.contains("Host")) {
    text += "Host: " + authority_text(host, port, tls ? 443 : 80) + "\r\n";
  }
  for (const auto& f : out.headers) text += f.name + ": " + f.value + "\r\n";
  return text;
}

// Whether a kept-alive upstream connection, idle since its last response, can carry another
// request, checked without blocking. Anything that arrived meanwhile means the server is done
// with it: the end of the connection, or bytes sent unasked (a TLS close_notify ahead of the
// closing, say). Reusing such a connection would lose the request to a 502.
template <class Upstream>
bool idle_upstream_usable(Upstream& upstream, const beast::flat_buffer& leftover) {
  if (leftover.size() > 0) return false;
  if constexpr (std::is_same_v<Upstream, TlsStream>) {
    SSL* ssl = upstream.native_handle();
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 ||
        (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0) {
      return false;
    }
  }
  auto& socket = lowest(upstream).socket();
  if (!socket.is_open()) return false;
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// Connects upstream once per tunnel (again only when the target changes, for plain proxy
// requests, or when the kept-alive connection ended while idle); the error sentence when it
// fails.
template <class Client, class Upstream>
Awaitable<std::optional<std::string>> Session<Client, Upstream>::ensure_upstream(
    const std::string& host, std::uint16_t port) {
  if (upstream_ && upstream_host_ == host && upstream_port_ == port &&
      idle_upstream_usable(*upstream_, ubuf_)) {
    co_return std::nullopt;
  }
  upstream_.reset();
  ubuf_.clear();
  auto err = co_await open_upstream(*impl_, upstream_, host, port);
  if (err) co_return err;
  upstream_host_ = host;
  upstream_port_ = port;
  co_return std::nullopt;
}

// Sends the request upstream and relays the response; whether the client connection stays
// open. The body goes whole (the hook's replacement, or the body the hook read) with
// Content-Length, or streams as it arrives.
template <class Client, class Upstream>
Awaitable<bool> Session<Client, Upstream>::forward(BodyParser& parser, Request& req,
                                                   Forward& decided, const ForwardPlan& plan) {
  std::string head_text =
      upstream_head_text(req.head, plan.upstream_host, plan.upstream_port, tls_);
  std::optional<std::string> whole;
  // A body past the hook's limit goes on as it came: what was read, then the rest.
  const bool read_past_limit = req.read_error_ == BodyError::too_large && !decided.body;
  if (decided.body) {
    whole = std::move(*decided.body);
  } else if (req.read_ok_) {
    whole = std::move(req.body_);
  } else if (req.attempted_ && !read_past_limit) {
    whole = std::string();  // a failed read leaves nothing trustworthy to stream
  }
  const bool close_client = !plan.client_keep_alive || (whole.has_value() && plan.body_left);

  if (whole || !req.has_body_) {
    if (whole && (!whole->empty() || req.has_body_ || decided.body)) {
      head_text += "Content-Length: " + std::to_string(whole->size()) + "\r\n";
    }
    head_text += "\r\n";
    // A small body goes out with the head in one write; a larger one after it, not copied.
    const bool joined = whole && whole->size() <= kChunk;
    if (joined) head_text += *whole;
    error_code failed = co_await write_all(*upstream_, head_text, upstream_timeout());
    if (!failed && whole && !joined) {
      failed = co_await write_all(*upstream_, *whole, upstream_timeout());
    }
    if (failed) {
      co_return co_await upstream_failed("the upstream connection failed", plan.head_request);
    }
  } else if (auto ended = co_await stream_body(parser, req, std::move(head_text),
                                               read_past_limit ? nullptr : decided.transform.get(),
                                               plan.head_request)) {
    co_return *ended;
  }
  // The body has gone through the transform: what it holds (a decoder's window, say) is let
  // go with its room, before the answer, however long that streams.
  decided.transform.reset();
  co_return co_await relay_response(req, plan.head_request, plan.websocket_upgrade, close_client);
}

// Streams the original body upstream as it arrives, through `transform` when given (then
// chunked, since the length changes). Nothing when the whole body went out; else whether the
// client connection stays open after a failure that ended the exchange.
template <class Client, class Upstream>
Awaitable<std::optional<bool>> Session<Client, Upstream>::stream_body(BodyParser& parser,
                                                                      Request& req,
                                                                      std::string head_text,
                                                                      BodyTransform* transform,
                                                                      bool head_request) {
  const bool chunked = transform != nullptr || !req.content_length_;
  head_text += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                       : "Content-Length: " + std::to_string(*req.content_length_) + "\r\n\r\n";
  // When body bytes already arrived with the head, both go out in one write. Through a
  // transform the head waits for the transform's first output (or the body's end): its room
  // is held and its header read by then, so a body refused or answered 503 before that has
  // sent the upstream nothing, however its bytes arrived.
  std::string pending_head;
  if (transform != nullptr || (cbuf_.size() > 0 && req.body_.empty())) {
    pending_head = std::move(head_text);
  } else if (co_await write_all(*upstream_, head_text, upstream_timeout())) {
    co_return co_await upstream_failed("the upstream connection failed", head_request);
  }
  // What the hook read before the body passed its limit goes first.
  if (!req.body_.empty()) {
    std::string read = std::move(req.body_);
    if (chunked) {
      char hex[20];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, read.size(), 16);
      const std::string size_line = std::string(hex, end) + "\r\n";
      if (co_await write_all(*upstream_, size_line, upstream_timeout()) ||
          co_await write_all(*upstream_, read, upstream_timeout()) ||
          co_await write_all(*upstream_, "\r\n", upstream_timeout())) {
        co_return co_await upstream_failed("the upstream connection failed", head_request);
      }
    } else if (co_await write_all(*upstream_, read, upstream_timeout())) {
      co_return co_await upstream_failed("the upstream connection failed", head_request);
    }
  }
  std::vector<char> buf(kChunk);
  std::string framed;
  for (;;) {
    auto [n, err] = co_await read_body_piece(parser, req, buf);
    if (err) {
      upstream_.reset();
      if (*err == BodyError::bad_framing) co_await answer(status_only(400), head_request, true);
      if (req.timed_out_) co_await answer(status_only(408), head_request, true);
      co_return false;
    }
    std::string_view piece(buf.data(), n);
    const bool done = parser.is_done();
    if (transform != nullptr) {
      if (!co_await req.memory_.cover(transform->room_with(piece))) {
        log::warn(kLog,
                  "no memory to decode this request body within the body memory budget in time "
                  "— it was not sent; the client was asked to retry",
                  {});
        upstream_.reset();
        co_await answer(no_body_room(), head_request, true);
        co_return false;
      }
      // The transform hands out its output a piece at a time; each goes upstream before the
      // next is made, so that what one piece of the body turns into is never held whole.
      Result<std::string> out = transform->update(piece);
      bool finished = false;
      for (;;) {
        if (!out) {
          log::error(kLog, "request body transform failed", {{"error", out.error().message}});
          upstream_.reset();
          co_await answer(bad_gateway("the request body could not be decoded"), head_request, true);
          co_return false;
        }
        if (!out->empty()) {
          framed.clear();
          framed.swap(pending_head);  // the head goes with the first output
          chunk_frame(framed, *out);
          *out = std::string();  // sent: not held while the next piece is made
          if (co_await write_all(*upstream_, framed, upstream_timeout())) {
            co_return co_await upstream_failed("the upstream connection failed", head_request);
          }
        }
        out = transform->more();
        if (out && out->empty()) {
          if (!done || finished) break;
          finished = true;
          out = transform->finish();
        }
      }
      if (!done) continue;
      // The body is undone: its room goes back before the answer, however long that streams.
      req.memory_.release();
      framed = std::exchange(pending_head, std::string());
    } else {
      framed = std::exchange(pending_head, std::string());
      if (chunked) {
        if (n > 0) chunk_frame(framed, piece);
      } else {
        framed.append(piece);
      }
    }
    if (done && chunked) framed += "0\r\n\r\n";
    if (!framed.empty() && co_await write_all(*upstream_, framed, upstream_timeout())) {
      co_return co_await upstream_failed("the upstream connection failed", head_request);
    }
    if (done) co_return std::nullopt;
  }
}

#define QVN_SESSION_FORWARD(C, U)                                                  \
  template Awaitable<std::optional<std::string>> Session<C, U>::ensure_upstream(   \
      const std::string&, std::uint16_t);                                          \
  template Awaitable<bool> Session<C, U>::forward(BodyParser&, Request&, Forward&, \
                                                  const ForwardPlan&);             \
  template Awaitable<std::optional<bool>> Session<C, U>::stream_body(              \
      BodyParser&, Request&, std::string, BodyTransform*, bool);
QVN_SESSION_FORWARD(PlainStream, PlainStream)
QVN_SESSION_FORWARD(TlsStream, TlsStream)
#undef QVN_SESSION_FORWARD

}  // namespace qvn::proxy
