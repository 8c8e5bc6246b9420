// The request side of a session: reading heads, parsing the target, calling the request hook,
// reading or draining the body, and answering for the hook.
#include <algorithm>

#include "host_port.hpp"
#include "qvnimbrel/base/huge_pages.hpp"
#include "qvnimbrel/base/log.hpp"
#include "read_deadline.hpp"
#include "replies.hpp"
#include "session.hpp"
#include "transfer_coding.hpp"

namespace qvn::proxy {

namespace {

// A body the hook did not use is read and dropped up to this size, so that the connection can
// be reused; a larger one closes the connection after the answer.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;

// Read errors after which the client gets no "400": it is gone or went quiet.
bool is_client_end(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

// A chunk line or trailer section too long for the read buffer counts as bad framing.
bool is_framing_error(const error_code& ec) {
  return ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
         ec == http::error::bad_content_length || ec == http::error::body_limit ||
         ec == http::error::buffer_overflow;
}

// Sets, as an exchange ends, whether its client may still be sending the request: its body
// was not read to its end, and the client neither went away nor went quiet.
template <class Parser, class Request>
class SendingAtEnd {
 public:
  SendingAtEnd(bool& sending, const Parser& parser, const Request& req)
      : sending_(sending), parser_(parser), req_(req) {}
  ~SendingAtEnd() {
    sending_ = !parser_.is_done() && !req_.timed_out_ && req_.read_error_ != BodyError::client_gone;
  }
  SendingAtEnd(const SendingAtEnd&) = delete;
  SendingAtEnd& operator=(const SendingAtEnd&) = delete;

 private:
  bool& sending_;
  const Parser& parser_;
  const Request& req_;
};

}  // namespace

template <class Client, class Upstream>
Awaitable<std::variant<std::string_view, BodyError>> RequestImpl<Client, Upstream>::read_body(
    std::size_t limit) {
  if (read_ok_) co_return std::string_view(body_);
  if (read_error_) co_return *read_error_;
  // The first bytes grow their room freely. A body that passes them takes, in one step, the
  // most the request will hold until its verdict, as the hook's need says for what is known
  // of the body's length, before it reads on, and waits for that in the budget's queue
  // holding nothing counted. Its block is then made whole at once, so no growth copy holds an
  // old block beside a new one. Room untouched by a body that ends early is only reserved,
  // never resident, and is given back when the body ends.
  std::string out;
  std::vector<char> buf(kChunk);
  bool room_taken = false;
  for (;;) {
    auto [n, err] = co_await session_.read_body_piece(parser_, *this, buf);
    if (err) {
      read_error_ = err;
      co_return *err;
    }
    // Whether the body has passed the free bytes is decided by the bytes read, never by the
    // room the string happens to have (growth may leave it up to twice what was asked), so
    // that a body takes the same room however its bytes arrive.
    const std::size_t needed = out.size() + n;
    if (!room_taken && needed > BudgetShare::kFreeBytes) {
      // Past the limit the bytes read so far are kept for the forward, so room for one
      // piece beyond it is enough.
      std::size_t most = limit + kChunk;
      if (content_length_ && *content_length_ < most) most = *content_length_;
      most = std::max(most, needed);
      if (!co_await memory_.cover(memory_.need({most, content_length_.has_value()}))) {
        read_error_ = BodyError::over_budget;
        co_return *read_error_;
      }
      room_taken = true;
      reserve_huge(out, most);
    } else if (out.capacity() - out.size() < n) {
      reserve_huge(out, std::min(std::max(needed, 2 * out.capacity()), BudgetShare::kFreeBytes));
    }
    out.append(buf.data(), n);
    if (out.size() > limit) {
      memory_.trim(memory_.need({out.size(), true}));
      body_ = std::move(out);
      read_error_ = BodyError::too_large;
      co_return *read_error_;
    }
    if (parser_.is_done()) break;
  }
  memory_.trim(memory_.need({out.size(), true}));
  body_ = std::move(out);
  read_ok_ = true;
  co_return std::string_view(body_);
}

// Reads each request head on the connection and serves the exchange. The head is read here,
// not in a helper coroutine, so that an idle kept-alive connection holds one frame less.
// Once the server drains, a request of which nothing has arrived is not waited for.
template <class Client, class Upstream>
Awaitable<void> Session<Client, Upstream>::run(std::unique_ptr<HeadParser> first) {
  std::unique_ptr<HeadParser> head = std::move(first);
  for (;;) {
    if (!head) {
      if (watch_.draining() && ConnectionWatch::nothing_came(client_, cbuf_)) co_return;
      head = std::make_unique<HeadParser>();
      head->header_limit(static_cast<std::uint32_t>(cfg_.header_limit));
      head->body_limit(boost::none);
      std::optional<ReadDeadline> deadline;
      deadline.emplace(client_, ReadDeadline::Clock::now() + secs(cfg_.client_idle_timeout_s));
      std::optional<ConnectionWatch::Waiting<Client>> waiting;
      waiting.emplace(watch_, client_, cbuf_);
      auto [ec, n] = co_await http::async_read_header(client_, cbuf_, *head, kTuple);
      waiting.reset();
      const bool timed_out = deadline->passed() && ec == asio::error::operation_aborted;
      deadline.reset();
      if (timed_out) {
        // Idle past the time-out: closed quietly; a head begun and not finished: 408.
        if (head->got_some() || cbuf_.size() > 0) {
          co_await write_all(client_, answer_bytes(status_only(408), false, true),
                             client_timeout());
        }
        co_return;
      }
      if (ec) {
        // A 431 or 400 when the client sent something that is not a head we take; it may
        // still be sending the rest of its request.
        client_sending_ = !is_client_end(ec);
        if (ec == http::error::header_limit) {
          co_await write_all(client_, answer_bytes(status_only(431), false, true),
                             client_timeout());
        } else if (!is_client_end(ec)) {
          co_await write_all(client_, answer_bytes(status_only(400), false, true),
                             client_timeout());
        }
        co_return;
      }
    }
    if (!co_await exchange(std::move(head))) co_return;
    // A body grew the read buffers; an idle connection keeps only what is still unread.
    if (cbuf_.capacity() > kIdleBuffer) cbuf_.shrink_to_fit();
    if (ubuf_.capacity() > kIdleBuffer) ubuf_.shrink_to_fit();
  }
}

// The target, URI and end-to-end fields of a request head; nothing when the target does not
// fit the connection (an https:// or malformed absolute URI on a plain proxy connection, or
// neither origin nor absolute form inside a tunnel). A plain proxy request's absolute URI
// names the upstream; inside a tunnel the CONNECT target does.
template <class Client, class Upstream>
std::optional<ParsedHead> Session<Client, Upstream>::parse_head(const http::request_header<>& in) {
  ParsedHead parsed;
  RequestHead& head = parsed.head;
  head.method = std::string(in.method_string());
  head.version = in.version();
  std::string target(in.target());
  parsed.upstream_host = host_;
  parsed.upstream_port = port_;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const bool https = target[4] == 's';
    std::string_view rest = std::string_view(target).substr(https ? 8 : 7);
    std::size_t path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string origin =
        path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
    if (origin.front() != '/') origin.insert(0, "/");
    if (!tunnel_) {
      if (https || !split_authority(authority, 80, parsed.upstream_host, parsed.upstream_port)) {
        return std::nullopt;
      }
      host_ = parsed.upstream_host;
      port_ = parsed.upstream_port;
    }
    // Inside a tunnel the upstream is the CONNECT target whatever authority the request
    // names, so the URI the hook inspects names that target too: a request written as
    // "https://elsewhere/..." must not pass as a request to elsewhere.
    head.uri = tunnel_ ? std::string(tls_ ? "https://" : "http://") +
                             authority_text(host_, port_, tls_ ? 443 : 80) + origin
                       : target;
    head.target = origin;
  } else if (!tunnel_ || target.empty() || target.front() != '/') {
    return std::nullopt;
  } else {
    head.uri = std::string(tls_ ? "https://" : "http://") +
               authority_text(host_, port_, tls_ ? 443 : 80) + target;
    head.target = target;
  }

  for (const auto& field : in) {
    std::string name(field.name_string());
    std::string value(field.value());
    if (iequals_ascii(name, "Expect")) {
      if (iequals_ascii(value, "100-continue")) parsed.expect_continue = true;
      continue;
    }
    head.headers.add(std::move(name), std::move(value));
  }
  if (auto upgrade = head.headers.get("Upgrade")) {
    parsed.websocket_upgrade = iequals_ascii(*upgrade, "websocket");
  }
  remove_hop_by_hop(head.headers, parsed.websocket_upgrade);
  return parsed;
}

// One request and its response. Returns whether the client connection stays open.
template <class Client, class Upstream>
Awaitable<bool> Session<Client, Upstream>::exchange(std::unique_ptr<HeadParser> head_parser) {
  const auto& in = head_parser->get();
  const bool head_request = in.method() == http::verb::head;
  auto parsed = parse_head(in);
  client_sending_ = !head_parser->is_done();  // until the body is read
  if (!parsed) co_return co_await answer(status_only(400), head_request, true);
  if (has_unimplemented_transfer_coding(in)) {
    co_return co_await answer(status_only(501), head_request, true);
  }
  const bool client_keep_alive = in.keep_alive();

  BodyParser parser(std::move(*head_parser));
  parser.body_limit(boost::none);
  Request req(*this, parser, cfg_.body_budget);
  req.head = std::move(parsed->head);
  req.expect_continue_ = parsed->expect_continue && req.head.version >= 11;
  req.has_body_ = !parser.is_done();
  if (auto cl = parser.content_length()) req.content_length_ = *cl;
  const SendingAtEnd<BodyParser, Request> sending(client_sending_, parser, req);

  std::optional<ConnectionWatch::AwaitingOutcome<Client, BodyParser>> awaiting;
  awaiting.emplace(watch_, client_, parser, req.fate_, head_request);
  Outcome outcome = co_await call_hook(req);
  awaiting.reset();
  // The drain answered 503 while the hook worked: that answer is final, whatever the hook says.
  if (req.fate_.refused()) co_return false;
  if (req.timed_out_) co_return co_await answer(status_only(408), head_request, true);
  if (req.read_error_ == BodyError::client_gone) co_return false;
  if (!co_await drain_unused_body(parser, req, outcome)) {
    if (req.timed_out_) co_await answer(status_only(408), head_request, true);
    co_return false;
  }
  const bool body_left = !parser.is_done();

  if (auto* reply = std::get_if<Answer>(&outcome)) {
    co_return co_await answer(reply->response, head_request, !client_keep_alive || body_left);
  }
  const ForwardPlan plan{parsed->upstream_host,     parsed->upstream_port, head_request,
                         parsed->websocket_upgrade, client_keep_alive,     body_left};
  if (auto err = co_await ensure_upstream(plan.upstream_host, plan.upstream_port)) {
    log::warn(kLog, "upstream connection failed", {{"host", plan.upstream_host}, {"error", *err}});
    co_return co_await answer(bad_gateway(*err), head_request, !client_keep_alive || body_left);
  }
  co_return co_await forward(parser, req, std::get<Forward>(outcome), plan);
}

// The hook's outcome; Forward unchanged when there is no hook, a 502 when it throws.
template <class Client, class Upstream>
Awaitable<Outcome> Session<Client, Upstream>::call_hook(Request& req) {
  if (!cfg_.on_request) co_return Forward{};
  try {
    co_return co_await cfg_.on_request(req);
  } catch (const std::exception& e) {
    log::error(kLog, "request hook failed", {{"error", e.what()}});
  }
  co_return Answer{bad_gateway("the request could not be handled")};
}

// A body the hook replaced and never read is read and dropped when it is small and already on
// its way (not held back by Expect), so that the connection can be reused. False when reading
// it failed: the connection ends.
template <class Client, class Upstream>
Awaitable<bool> Session<Client, Upstream>::drain_unused_body(BodyParser& parser, Request& req,
                                                             const Outcome& outcome) {
  const bool replaced =
      std::holds_alternative<Answer>(outcome) || std::get<Forward>(outcome).body.has_value();
  if (!replaced || req.attempted_ || !req.has_body_ || req.expect_continue_ ||
      !req.content_length_ || *req.content_length_ > kDrainLimit) {
    co_return true;
  }
  std::vector<char> sink(kChunk);
  while (!parser.is_done()) {
    auto [n, err] = co_await read_body_piece(parser, req, sink);
    if (err) co_return false;
  }
  co_return true;
}

// Reads the next piece of the request body into `buf`: the number of bytes, or why it failed.
// Answers 100 Continue first when the client waits for it.
template <class Client, class Upstream>
Awaitable<std::pair<std::size_t, std::optional<BodyError>>>
Session<Client, Upstream>::read_body_piece(BodyParser& parser, Request& req,
                                           std::vector<char>& buf) {
  using Piece = std::pair<std::size_t, std::optional<BodyError>>;
  req.attempted_ = true;
  if (parser.is_done()) co_return Piece{0, std::nullopt};
  if (req.expect_continue_ && !req.continue_sent_) {
    req.continue_sent_ = true;
    if (co_await write_all(client_, "HTTP/1.1 100 Continue\r\n\r\n", client_timeout())) {
      co_return Piece{0, BodyError::client_gone};
    }
  }
  if (!req.body_started_) req.body_started_ = std::chrono::steady_clock::now();
  // Beast reads at most the buffer's free capacity (and at least 512 bytes): a full piece
  // per read while the body flows.
  cbuf_.reserve(kChunk);
  for (;;) {
    // Each read ends by the body's deadline, or after the read time-out when nothing comes.
    const auto cut =
        std::min(body_deadline(req), std::chrono::steady_clock::now() + client_timeout());
    ReadDeadline deadline(client_, cut);
    if (deadline.passed()) {
      req.timed_out_ = true;
      co_return Piece{0, BodyError::client_gone};
    }
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    auto [ec, n] = co_await http::async_read_some(client_, cbuf_, parser, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = buf.size() - parser.get().body().size;
    req.body_received_ += got;
    if (ec) {
      if (ec == asio::error::operation_aborted && deadline.passed()) req.timed_out_ = true;
      co_return Piece{0, is_framing_error(ec) ? BodyError::bad_framing : BodyError::client_gone};
    }
    if (got > 0 || parser.is_done()) co_return Piece{got, std::nullopt};
  }
}

template <class Client, class Upstream>
std::chrono::steady_clock::time_point Session<Client, Upstream>::body_deadline(
    const Request& req) const {
  constexpr std::uint64_t kBytesPerSecond = 16 * 1024;
  const auto allowed = std::min<std::chrono::seconds>(
      client_timeout() + std::chrono::seconds(req.body_received_ / kBytesPerSecond),
      secs(cfg_.body_deadline_cap_s));
  return *req.body_started_ + allowed;
}

// Writes an answer of our own; whether the connection stays open (never once the server
// drains).
template <class Client, class Upstream>
Awaitable<bool> Session<Client, Upstream>::answer(const Response& response, bool head_request,
                                                  bool close) {
  close = close || watch_.draining();
  bool failed = static_cast<bool>(
      co_await write_all(client_, answer_bytes(response, head_request, close), client_timeout()));
  co_return !close && !failed;
}

template <class Client, class Upstream>
Awaitable<bool> Session<Client, Upstream>::upstream_failed(const std::string& why,
                                                           bool head_request) {
  upstream_.reset();
  log::warn(kLog, "upstream failed", {{"host", upstream_host_}, {"error", why}});
  co_return co_await answer(bad_gateway(why), head_request, true);
}

template class RequestImpl<PlainStream, PlainStream>;
template class RequestImpl<TlsStream, TlsStream>;
template class Session<PlainStream, PlainStream>;
template class Session<TlsStream, TlsStream>;

}  // namespace qvn::proxy
