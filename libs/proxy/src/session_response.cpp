// The response on its way back to the client: interim responses, the framing of the final
// one, its body as it arrives, and the WebSocket relay after a protocol switch.
#include "pump.hpp"
#include "replies.hpp"
#include "session.hpp"
#include "transfer_coding.hpp"

namespace qvn::proxy {

namespace {

using ResponseParser = http::response_parser<http::buffer_body>;

// How the final response is framed towards the client, as header lines of ours.
struct ResponseFraming {
  std::string extra;
  bool chunked = false;  // the body is sent in chunked coding
  bool close = false;    // the client connection ends after this response
};

// The upstream's length when known; chunked for an HTTP/1.1 client when it is not, or the end
// of the connection for an HTTP/1.0 one. Bodiless answers keep their declared length.
ResponseFraming frame_response(int status, bool head_request, const std::string& declared,
                               std::optional<std::uint64_t> length, bool has_body,
                               unsigned request_version, bool close_client) {
  ResponseFraming framing;
  framing.close = close_client;
  if (head_request || status == 204 || status == 304) {
    if (!declared.empty() && status != 204) framing.extra = "Content-Length: " + declared + "\r\n";
  } else if (length) {
    framing.extra = "Content-Length: " + std::to_string(*length) + "\r\n";
  } else if (has_body) {
    if (request_version >= 11) {
      framing.chunked = true;
      framing.extra = "Transfer-Encoding: chunked\r\n";
    } else {
      framing.close = true;
    }
  } else {
    framing.extra = "Content-Length: 0\r\n";
  }
  if (framing.close) framing.extra += "Connection: close\r\n";
  return framing;
}

Headers fields_of(const ResponseParser& rp) {
  Headers headers;
  for (const auto& field : rp.get()) {
    headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

}  // namespace

// Reads response heads until the final one and relays it; whether the client connection stays
// open.
template <class Client, class Upstream>
Awaitable<bool> Session<Client, Upstream>::relay_response(Request& req, bool head_request,
                                                          bool ws_upgrade, bool close_client) {
  for (;;) {
    ResponseParser rp;
    rp.header_limit(static_cast<std::uint32_t>(cfg_.header_limit));
    rp.body_limit(boost::none);
    if (head_request) rp.skip(true);
    lowest(*upstream_).expires_after(upstream_timeout());
    auto [ec, n] = co_await http::async_read_header(*upstream_, ubuf_, rp, kTuple);
    if (ec) {
      co_return co_await upstream_failed("no valid response: " + error_text(ec), head_request);
    }
    const int status = static_cast<int>(rp.get().result_int());
    Headers headers = fields_of(rp);
    if (status == 101) {
      if (!ws_upgrade) {
        co_return co_await upstream_failed("unexpected protocol switch", head_request);
      }
      remove_hop_by_hop(headers, true);
      if (co_await write_all(client_, response_head_text(status, rp.get().reason(), headers, ""),
                             client_timeout())) {
        co_return false;
      }
      co_await relay_websocket(req.head.uri);
      co_return false;
    }
    if (status >= 100 && status < 200) {
      // Interim responses: 100 was answered by us already; others (103) pass on.
      if (status != 100) {
        remove_hop_by_hop(headers, false);
        if (co_await write_all(client_, response_head_text(status, rp.get().reason(), headers, ""),
                               client_timeout())) {
          co_return false;
        }
      }
      continue;
    }
    co_return co_await relay_final_response(rp, std::move(headers), req.head.version, head_request,
                                            close_client);
  }
}

template <class Client, class Upstream>
Awaitable<bool> Session<Client, Upstream>::relay_final_response(ResponseParser& rp, Headers headers,
                                                                unsigned request_version,
                                                                bool head_request,
                                                                bool close_client) {
  const auto& res = rp.get();
  const int status = static_cast<int>(res.result_int());
  const bool has_body = !rp.is_done();
  // Only the chunked framing comes off as the body is read: a body in any other coding would
  // reach the client as if it were the content.
  if (has_body && has_unimplemented_transfer_coding(res)) {
    co_return co_await upstream_failed("unsupported transfer coding in the response", head_request);
  }
  // The parser's view, unlike the message's, counts a body ended by the closing of the
  // connection: such a connection is never used again.
  const bool upstream_keep = rp.keep_alive();
  std::optional<std::uint64_t> length;
  if (auto cl = rp.content_length()) length = *cl;
  const std::string declared(headers.get("Content-Length").value_or(""));
  remove_hop_by_hop(headers, false);
  headers.remove("Content-Length");
  // Once the server drains, the connection ends after this response, and says so.
  const ResponseFraming framing =
      frame_response(status, head_request, declared, length, has_body, request_version,
                     close_client || watch_.draining());
  // The head waits for the first body bytes only when they already arrived with it, so a
  // slow stream still shows its head at once.
  std::string pending_head = response_head_text(status, res.reason(), headers, framing.extra);
  if (!has_body || ubuf_.size() == 0) {
    if (co_await write_all(client_, pending_head, client_timeout())) {
      upstream_.reset();
      co_return false;
    }
    pending_head.clear();
  }
  if (has_body && !co_await relay_response_body(rp, std::move(pending_head), framing.chunked)) {
    co_return false;
  }
  if (!upstream_keep) upstream_.reset();
  co_return !framing.close;
}

// Relays the response body as it arrives, after `pending_head` when that is not sent yet;
// false when either side failed (the client cannot get a complete response then, so its
// connection ends too).
template <class Client, class Upstream>
Awaitable<bool> Session<Client, Upstream>::relay_response_body(ResponseParser& rp,
                                                               std::string pending_head,
                                                               bool chunked_out) {
  std::vector<char> buf(kChunk);
  std::string framed;
  ubuf_.reserve(kChunk);  // a full piece per read while the body flows
  // Once a piece comes full, the body streams: larger pieces, and the TLS buffers are kept
  // from piece to piece until the body ends.
  std::optional<HeldBuffers<Client>> client_buffers;
  std::optional<HeldBuffers<Upstream>> upstream_buffers;
  auto drop_upstream = [&] {
    if (upstream_buffers) upstream_buffers->forget();
    upstream_.reset();
  };
  while (!rp.is_done()) {
    rp.get().body().data = buf.data();
    rp.get().body().size = buf.size();
    lowest(*upstream_).expires_after(upstream_timeout());
    auto [rec, rn] = co_await http::async_read_some(*upstream_, ubuf_, rp, kTuple);
    if (rec == http::error::need_buffer) rec = {};
    std::size_t got = buf.size() - rp.get().body().size;
    if (got > 0 || !pending_head.empty() || (chunked_out && rp.is_done())) {
      std::string_view piece(buf.data(), got);
      std::string_view out = piece;  // as it came, when nothing goes before or around it
      if (chunked_out || !pending_head.empty()) {
        framed = std::move(pending_head);
        pending_head.clear();
        if (chunked_out) {
          if (got > 0) chunk_frame(framed, piece);
        } else {
          framed.append(piece);
        }
        if (chunked_out && rp.is_done()) framed += "0\r\n\r\n";
        out = framed;
      }
      if (co_await write_all(client_, out, client_timeout())) {
        drop_upstream();
        co_return false;
      }
    }
    if (rec) {
      response_cut_ = true;
      drop_upstream();
      co_return false;
    }
    if (got == buf.size() && buf.size() < kBodyChunk) {
      buf.resize(kBodyChunk);
      ubuf_.reserve(kBodyChunk);
      client_buffers.emplace(&client_);
      upstream_buffers.emplace(upstream_.get());
    }
  }
  co_return true;
}

// Relays a WebSocket both ways until either side ends; each message is shown to the
// WebSocket hook on its way. Bytes that came with the handshake go first.
template <class Client, class Upstream>
Awaitable<void> Session<Client, Upstream>::relay_websocket(const std::string& uri) {
  auto idle = secs(cfg_.tunnel_idle_timeout_s);
  std::string from_client(static_cast<const char*>(cbuf_.data().data()), cbuf_.size());
  cbuf_.consume(cbuf_.size());
  std::string from_server(static_cast<const char*>(ubuf_.data().data()), ubuf_.size());
  ubuf_.consume(ubuf_.size());
  const WebSocketHook& hook = cfg_.on_websocket;
  WsContext up_ctx{WsDirection::client_to_server, uri};
  WsContext down_ctx{WsDirection::server_to_client, uri};
  WsFrameObserver up_obs([&](const WsMessage& m) {
    if (hook) hook(up_ctx, m);
  });
  WsFrameObserver down_obs([&](const WsMessage& m) {
    if (hook) hook(down_ctx, m);
  });
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(client_, *upstream_, std::move(from_client), &up_obs, idle, false) ||
            pump(*upstream_, client_, std::move(from_server), &down_obs, idle, false));
  upstream_.reset();
}

#define QVN_SESSION_RESPONSE(C, U)                                                                 \
  template Awaitable<bool> Session<C, U>::relay_response(Request&, bool, bool, bool);              \
  template Awaitable<bool> Session<C, U>::relay_final_response(ResponseParser&, Headers, unsigned, \
                                                               bool, bool);                        \
  template Awaitable<bool> Session<C, U>::relay_response_body(ResponseParser&, std::string, bool); \
  template Awaitable<void> Session<C, U>::relay_websocket(const std::string&);
QVN_SESSION_RESPONSE(PlainStream, PlainStream)
QVN_SESSION_RESPONSE(TlsStream, TlsStream)
#undef QVN_SESSION_RESPONSE

}  // namespace qvn::proxy
