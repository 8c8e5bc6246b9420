// The proxy's data path: accept loop, CONNECT front, TLS termination, HTTP/1.1 relay,
// upstream connector, pass-through tunnels and WebSocket relay. This is the one translation
// unit that includes Asio's networking, SSL and Beast.
#include "qvnimbrel/proxy/proxy_core.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <mutex>
#include <thread>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/ca/authority.hpp"
#include "qvnimbrel/proxy/websocket_observer.hpp"
#include "tls_socket.hpp"

namespace qvn::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "qvnimbrel::proxy";
// Size of the reusable buffer for each read while relaying tunnels and WebSocket traffic,
// streaming bodies or reading and dropping them.
constexpr std::size_t kChunk = 16 * 1024;
// Largest declared request Content-Length that exchange will read and drop after the hook replaced
// the body or answered itself; a longer unread body leaves bytes on the wire, so the client
// connection is closed instead.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;
// Completion token that makes each awaited operation yield an (error_code, result) tuple instead
// of throwing, so every caller checks its own errors.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using TlsStream = tls::TlsSocket;
using PlainStream = beast::tcp_stream;

std::chrono::seconds secs(unsigned s) {
  return std::chrono::seconds(s);
}

// Lowers only the ASCII letters A to Z; every other byte, including non-ASCII ones, passes through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when the host parses as an IPv4 or IPv6 address literal; such hosts are verified by IP
// instead of by name upstream, and the CONNECT front never intercepts them.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "host:port", "[v6]:port" or "host" (port 443 by default) into host and port.
bool split_authority(std::string_view authority, std::uint16_t default_port, std::string& host,
                     std::uint16_t& port) {
  // The host part, narrowed step by step; p stays empty when no port is written.
  std::string_view h = authority;
  std::string_view p;
  // Bracketed form: the host is what lies between the brackets, and anything after ']' must be
  // ':port', so "[::1]:8443" gives host "::1" and port 8443, while "[::1]x" fails.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = h.substr(close + 1);
    h = h.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
    }
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    // Otherwise the last colon splits host from port, so "a.test:8080" gives "a.test" and 8080.
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  // An empty host, as in ":443" or "[]", is refused.
  if (h.empty()) return false;
  port = default_port;
  if (!p.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The port must be all digits within 1 to 65535; "80x", "0" or "70000" fail the whole split,
    // with port already set to the default and host not yet written.
    if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) {
      return false;
    }
    port = static_cast<std::uint16_t>(value);
  }
  // The host is lowered so upstream reuse, the interception choice and the leaf certificate all
  // see a single spelling of the name.
  host = lower(h);
  return true;
}

std::string authority_text(const std::string& host, std::uint16_t port,
                           std::uint16_t default_port) {
  // A host containing ':' is an IPv6 literal and gets its brackets back, and the port is written
  // only when it differs from the default: ("::1", 8443, 443) gives "[::1]:8443", ("a.test", 80,
  // 80) gives "a.test".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port) out += ":" + std::to_string(port);
  return out;
}

std::string error_text(const error_code& ec) {
  return ec.message();
}

// Accept failures from running out of descriptors, buffers or memory; accept_loop pauses briefly
// on these rather than retrying at once against a listener that keeps failing.
bool is_descriptor_shortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

template <class Stream>
Awaitable<error_code> write_all(Stream& s, std::string_view bytes, std::chrono::seconds timeout) {
  // The timeout is set on the lowest TCP layer, so it bounds the whole write, TLS included; the
  // result is the first error, or none once every byte is out.
  lowest(s).expires_after(timeout);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return ec;
}

std::string response_head_text(int status, std::string_view reason, const Headers& headers,
                               std::string_view extra) {
  // The head is the status line, the given headers, the caller's preformatted extra lines and the
  // blank line that ends it; an empty reason falls back to reason_phrase for the status.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason.empty() ? reason_phrase(status) : reason;
  out += "\r\n";
  for (const auto& f : headers) out += f.name + ": " + f.value + "\r\n";
  out += extra;
  out += "\r\n";
  return out;
}

// A complete reply of our own (502, answers of the hook) with Content-Length framing.
std::string answer_bytes(const Response& r, bool head_request, bool close) {
  // Framing and connection headers set by the hook are dropped, so the reply carries exactly one
  // Content-Length, and it matches the body.
  Headers headers = r.headers;
  for (auto name : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive"}) {
    headers.remove(name);
  }
  std::string extra = "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) extra += "Connection: close\r\n";
  std::string out = response_head_text(r.status, r.reason, headers, extra);
  // A HEAD reply keeps the body's Content-Length but sends none of the body bytes.
  if (!head_request) out += r.body;
  return out;
}

// The reason text goes into the plain-text body, which write_reply keeps only for status 502.
Response bad_gateway(std::string_view why) {
  Response r;
  r.status = 502;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = "Bad Gateway: " + std::string(why) + "\n";
  return r;
}

// Appends one chunk in chunked transfer coding: hex size, CRLF, data, CRLF, so 300 bytes become
// "12c\r\n", then the data, then "\r\n"; a zero-size piece would read as the final chunk, so
// callers skip empty pieces.
void chunk_frame(std::string& out, std::string_view data) {
  char hex[20];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
  out.append(hex, end);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
}

// Server-side ALPN choice: picks http/1.1 when the client offers it; otherwise it declines ALPN
// and the handshake goes on with no protocol chosen, since the sessions speak only HTTP/1.1.
int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // A length-prefixed ALPN protocol list holding http/1.1 alone.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A pool of its own for run_blocking work, so that blocking hooks do not hold up the connection
// loops; at least four threads even on small machines.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ProxyServer::Impl {
  // The acceptor sits on a strand of the caller's io_context, so accept completions and the
  // closures that serve and stop post to its executor run one at a time even when several threads
  // run that context.
  Impl(asio::io_context& io_context, ProxyConfig cfg)
      : io(io_context),
        config(std::move(cfg)),
        acceptor(asio::make_strand(io_context)),
        server_tls(ssl::context::tls_server),
        client_tls(ssl::context::tls_client) {}

  asio::io_context& io;  // runs the accept loop
  ProxyConfig config;
  tcp::acceptor acceptor;
  // The bound listening endpoint; connect_tcp compares resolved addresses with it so the proxy
  // does not connect back to itself.
  tcp::endpoint local;
  ssl::context server_tls;
  ssl::context client_tls;
  // Raised and lowered by ActiveGuard around each serve_connection; active_connections reads it.
  std::atomic<std::size_t> active{0};
  // Set once by stop; accept_loop checks it before and after each accept.
  std::atomic<bool> stopped{false};

  // Connections are served by event loops of their own, one thread each, so that a request's
  // steps stay on one thread instead of waking another for every completion. The loops are
  // never destroyed: once stopped, whatever they still hold (connections, hooks waiting for
  // the blocking pool) is abandoned, never resumed, so no late completion can reach a
  // destroyed loop.
  struct Loop {
    // A concurrency hint of 1 matches the single thread that runs this context.
    asio::io_context context{1};
    // Keeps run() from returning while the loop has no connections; close_loops resets it.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::mutex loops_mutex;
  // Guarded by loops_mutex; once true, accept_loop closes new sockets instead of handing them to a
  // loop.
  bool loops_closed = false;
  std::vector<Loop*> loops;
  // Round-robin counter; accept_loop takes it modulo the loop count, so wrapping around is
  // harmless.
  std::atomic<std::size_t> next_loop{0};

  // The vector is allocated once and never deleted, so static destructors at exit do not tear it
  // down.
  static std::vector<Loop*>& all_loops() {  // keeps every loop reachable for the process
    static auto* loops = new std::vector<Loop*>();
    return *loops;
  }

  void start_loops(unsigned count) {
    // Zero means one loop for each hardware thread, with at least one.
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    std::lock_guard lock(loops_mutex);
    for (unsigned i = 0; i < count; ++i) {
      Loop* loop = new Loop();
      loop->thread = std::thread([loop] { loop->context.run(); });
      loops.push_back(loop);
      all_loops().push_back(loop);
    }
  }

  // Stops every connection loop: open connections are cut. Not from a loop thread.
  void close_loops() {
    {
      std::lock_guard lock(loops_mutex);
      if (loops_closed) return;
      // Only the first call stops the loops; later calls, such as the destructor's after run has
      // already closed them, return here.
      loops_closed = true;
    }
    for (Loop* loop : loops) {
      // Dropping the work guard and calling stop makes run() return even while connections are
      // pending; their coroutines stay suspended and are not resumed.
      loop->work.reset();
      loop->context.stop();
    }
    for (Loop* loop : loops) {
      // A thread cannot join itself, so when the caller is one of the loop threads that thread is
      // skipped instead of deadlocking.
      if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id()) {
        loop->thread.join();
      }
    }
  }
};

namespace {

using Impl = ProxyServer::Impl;

// Servers by the io_context of their accept loop, so that run_io_threads can stop their
// connection loops when that io_context stops.
std::mutex& servers_mutex() {
  static std::mutex m;
  return m;
}
// Weak pointers, so the list does not keep a destroyed server's Impl alive; bind prunes the
// expired entries.
std::vector<std::weak_ptr<Impl>>& servers() {
  static auto* list = new std::vector<std::weak_ptr<Impl>>();
  return *list;
}

// Increments the counter when built and decrements it when destroyed, so the count follows the
// lifetime of the serve_connection frame.
struct ActiveGuard {
  explicit ActiveGuard(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1); }
  ~ActiveGuard() { count.fetch_sub(1); }
  std::atomic<std::size_t>& count;
};

// Resolves and connects, skipping the proxy's own listening endpoint. Returns an error text.
Awaitable<std::optional<std::string>> connect_tcp(Impl& impl, beast::tcp_stream& stream,
                                                  const std::string& host, std::uint16_t port) {
  // The resolver runs on the stream's executor, so the lookup completes on the connection's own
  // loop.
  tcp::resolver resolver(stream.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return "resolve " + host + ": " + error_text(rec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    tcp::endpoint ep = entry.endpoint();
    bool self = ep.port() == impl.local.port() &&
                (ep.address() == impl.local.address() ||
                 (impl.local.address().is_unspecified() && ep.address().is_loopback()));
    if (!self) endpoints.push_back(ep);
  }
  // When every resolved address was the proxy's own, the connection is refused rather than looping
  // back in.
  if (endpoints.empty()) co_return "refusing to connect " + host + " to the proxy itself";
  // The one timeout covers the whole attempt, across each remaining endpoint tried in turn.
  stream.expires_after(secs(impl.config.connect_timeout_s));
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  if (cec) co_return "connect " + host + ":" + std::to_string(port) + ": " + error_text(cec);
  // Nagle is turned off so small request heads and chunk frames go out without delay.
  stream.socket().set_option(tcp::no_delay(true));
  co_return std::nullopt;
}

// The connected stream moves into `out` only on success, so after any failure `out` keeps what it
// held before.
Awaitable<std::optional<std::string>> open_upstream(Impl& impl, std::unique_ptr<PlainStream>& out,
                                                    const std::string& host, std::uint16_t port) {
  auto stream = std::make_unique<PlainStream>(co_await asio::this_coro::executor);
  if (auto err = co_await connect_tcp(impl, *stream, host, port)) co_return err;
  out = std::move(stream);
  co_return std::nullopt;
}

Awaitable<std::optional<std::string>> open_upstream(Impl& impl, std::unique_ptr<TlsStream>& out,
                                                    const std::string& host, std::uint16_t port) {
  PlainStream tcp_stream(co_await asio::this_coro::executor);
  if (auto err = co_await connect_tcp(impl, tcp_stream, host, port)) co_return err;
  // The connected TCP stream moves into the TLS wrapper, which uses the client context prepared by
  // setup_tls.
  auto stream = std::make_unique<TlsStream>(std::move(tcp_stream), impl.client_tls.native_handle());
  if (!stream->valid()) co_return "TLS with " + host + ": " + tls::last_ssl_error().message();
  SSL* ssl = stream->native_handle();
  // An IP literal is checked against the certificate's IP addresses and sends no SNI; a name is
  // sent as SNI and checked against the certificate's host names.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  stream->next_layer().expires_after(secs(impl.config.connect_timeout_s));
  error_code ec = co_await tls::handshake(*stream, false);
  if (ec) {
    std::string why = error_text(ec);
    long verify = SSL_get_verify_result(ssl);
    // When certificate verification failed, its reason replaces the handshake's more general
    // error.
    if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
    co_return "TLS with " + host + ":" + std::to_string(port) + ": " + why;
  }
  out = std::move(stream);
  co_return std::nullopt;
}

// Copies bytes from one stream to another until EOF or an error; feeds `observer` on the way.
template <class From, class To>
Awaitable<void> pump(From& from, To& to, std::string initial, WsFrameObserver* observer,
                     std::chrono::seconds idle, bool half_close) {
  // One reusable buffer per direction; bytes buffered before the relay began go out first and are
  // shown to the observer too.
  std::vector<char> buf(kChunk);
  if (!initial.empty()) {
    if (observer != nullptr) observer->feed(initial);
    if (co_await write_all(to, initial, idle)) co_return;
  }
  for (;;) {
    // Each read gets a fresh idle timeout, so a direction that stays quiet that long ends with a
    // timeout error.
    lowest(from).expires_after(idle);
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    // Bytes that arrived together with an error are still passed on before the error is handled.
    if (n > 0) {
      if (observer != nullptr) observer->feed(std::string_view(buf.data(), n));
      if (auto wec = co_await write_all(to, std::string_view(buf.data(), n), idle)) {
        error_code ignored;
        // When the destination cannot be written, the source is closed too, so the opposite
        // direction, which writes into it, fails as well.
        lowest(from).socket().close(ignored);
        co_return;
      }
    }
    if (ec) {
      error_code ignored;
      // With half_close, a clean end of input only ends sending on the destination, so the other
      // direction keeps flowing until it ends too; any other error closes both sockets.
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

// ---------------------------------------------------------------------------------------------
// One client connection speaking HTTP/1.1 (inside an intercepted tunnel, or plain proxy HTTP).

template <class Client, class Upstream>
class Session;

// What the hook sees of one request; the body is read through the session.
template <class Client, class Upstream>
class RequestImpl final : public ProxyRequest {
 public:
  // Holds references to the session and the body parser, which both live in exchange's frame, so a
  // request is valid only during its exchange.
  RequestImpl(Session<Client, Upstream>& s, http::request_parser<http::buffer_body>& parser)
      : session_(s), parser_(parser) {}

  std::string_view connect_host() const override { return session_.host_; }
  std::uint16_t connect_port() const override { return session_.port_; }
  bool is_tls() const override { return session_.tls_; }
  bool has_body() const override { return has_body_; }
  std::optional<std::uint64_t> content_length() const override { return content_length_; }
  // The body is offered only after read_body has finished without error.
  const std::string* body() const override { return read_ok_ ? &body_ : nullptr; }

  Awaitable<std::variant<std::string, BodyError>> read_body(std::size_t limit) override {
    // A finished read and a failed read are both remembered, so later calls return the same body
    // or the same error without touching the socket again.
    if (read_ok_) co_return body_;
    if (read_error_) co_return *read_error_;
    std::string out;
    std::vector<char> buf(kChunk);
    for (;;) {
      auto [n, err] = co_await session_.read_body_piece(parser_, *this, buf);
      // The limit is checked before appending: with a limit of 1000 and 900 bytes read, a 200-byte
      // piece fails with too_large and the rest of the body stays unread.
      if (!err && out.size() + n > limit) err = BodyError::too_large;
      if (err) {
        read_error_ = err;
        co_return *err;
      }
      out.append(buf.data(), n);
      if (parser_.is_done()) break;
    }
    body_ = std::move(out);
    read_ok_ = true;
    co_return body_;
  }

  bool has_body_ = false;
  std::optional<std::uint64_t> content_length_;
  // Set only for HTTP/1.1 or later requests that carried Expect: 100-continue; such a client holds
  // its body back until read_body_piece answers.
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  // Once true, exchange no longer reads and drops the body itself, and the original body is not
  // streamed upstream.
  bool attempted_ = false;  // reading the body began
  bool read_ok_ = false;
  std::optional<BodyError> read_error_;
  std::string body_;

 private:
  Session<Client, Upstream>& session_;
  http::request_parser<http::buffer_body>& parser_;
};

// Serves HTTP/1.1 requests on one client stream and keeps at most one upstream connection, reused
// for later requests to the same host and port; run reads heads, exchange takes one request
// through the hook and the upstream, and relay_response streams the reply back.
template <class Client, class Upstream>
class Session {
 public:
  Session(std::shared_ptr<Impl> impl, Client& client, beast::flat_buffer& cbuf, std::string host,
          std::uint16_t port, bool tls)
      : impl_(std::move(impl)),
        cfg_(impl_->config),
        client_(client),
        cbuf_(cbuf),
        host_(std::move(host)),
        port_(port),
        tls_(tls) {}

  // Requests inside a CONNECT tunnel use origin-form targets.
  void set_tunnel() { tunnel_ = true; }

  // Serves requests until the connection ends. `first` is a head already read (plain proxy).
  Awaitable<void> run(std::unique_ptr<http::request_parser<http::empty_body>> first) {
    for (;;) {
      // The first round uses the head passed in; later rounds parse a new head from the client
      // buffer, which may already hold pipelined bytes.
      std::unique_ptr<http::request_parser<http::empty_body>> head = std::move(first);
      if (!head) {
        head = std::make_unique<http::request_parser<http::empty_body>>();
        head->header_limit(static_cast<std::uint32_t>(cfg_.header_limit));
        // No body limit here: the body is read later, after the head parser is turned into a body
        // parser.
        head->body_limit(boost::none);
        // The idle timeout covers both waiting for the next request and reading its whole head.
        lowest(client_).expires_after(secs(cfg_.client_idle_timeout_s));
        auto [ec, n] = co_await http::async_read_header(client_, cbuf_, *head, kTuple);
        if (ec) {
          // An oversized head gets 431 and a malformed one 400; an ordinary ending (EOF, timeout,
          // cancellation, truncated TLS or reset) closes without a reply.
          if (ec == http::error::header_limit) {
            co_await write_all(client_, answer_bytes(simple(431), false, true),
                               secs(cfg_.read_timeout_s));
          } else if (ec != asio::error::eof && ec != http::error::end_of_stream &&
                     ec != asio::error::operation_aborted && ec != beast::error::timeout &&
                     ec != ssl::error::stream_truncated && ec != asio::error::connection_reset) {
            co_await write_all(client_, answer_bytes(simple(400), false, true),
                               secs(cfg_.read_timeout_s));
          }
          co_return;
        }
      }
      bool keep = co_await exchange(std::move(head));
      if (!keep) co_return;
    }
  }

 private:
  friend class RequestImpl<Client, Upstream>;

  static Response simple(int status) {
    Response r;
    r.status = status;
    return r;
  }

  std::chrono::seconds client_timeout() const { return secs(cfg_.read_timeout_s); }
  std::chrono::seconds upstream_timeout() const { return secs(cfg_.upstream_idle_timeout_s); }

  // Reads the next piece of the request body into `buf`: the number of bytes, or why it
  // failed. Answers 100 Continue first when the client waits for it.
  Awaitable<std::pair<std::size_t, std::optional<BodyError>>> read_body_piece(
      http::request_parser<http::buffer_body>& parser, RequestImpl<Client, Upstream>& req,
      std::vector<char>& buf) {
    // Marked before anything can fail, so even a failed read stops exchange from reading and
    // dropping the body itself and from streaming it.
    req.attempted_ = true;
    if (parser.is_done()) co_return std::pair{std::size_t(0), std::optional<BodyError>()};
    // 100 Continue goes out at most once, just before the first body read, so a client that the
    // hook answers without reading the body gets none and need not send it.
    if (req.expect_continue_ && !req.continue_sent_) {
      req.continue_sent_ = true;
      if (co_await write_all(client_, "HTTP/1.1 100 Continue\r\n\r\n", client_timeout())) {
        co_return std::pair{std::size_t(0), std::optional<BodyError>(BodyError::client_gone)};
      }
    }
    for (;;) {
      // The buffer_body parser writes straight into `buf` and lowers body().size by what it
      // stored, so the difference is the count: 16384 offered and 16000 left gives 384 bytes.
      parser.get().body().data = buf.data();
      parser.get().body().size = buf.size();
      lowest(client_).expires_after(client_timeout());
      auto [ec, n] = co_await http::async_read_some(client_, cbuf_, parser, kTuple);
      // need_buffer only means the buffer filled up; it is not a failure.
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = buf.size() - parser.get().body().size;
      if (ec) {
        // Framing errors lead to a 400 in the streaming path; every other error, timeouts
        // included, counts as the client having gone.
        bool framing = ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
                       ec == http::error::bad_content_length || ec == http::error::body_limit;
        co_return std::pair{
            std::size_t(0),
            std::optional<BodyError>(framing ? BodyError::bad_framing : BodyError::client_gone)};
      }
      // A read may parse only chunk headers and deliver no body bytes, so the loop reads again
      // until bytes come or the body ends.
      if (got > 0 || parser.is_done()) co_return std::pair{got, std::optional<BodyError>()};
    }
  }

  Awaitable<std::optional<std::string>> ensure_upstream(const std::string& host,
                                                        std::uint16_t port) {
    // A kept upstream is reused only for the same host and port; otherwise it is dropped along
    // with any bytes buffered from it.
    if (upstream_ && upstream_host_ == host && upstream_port_ == port) co_return std::nullopt;
    upstream_.reset();
    ubuf_.clear();
    auto err = co_await open_upstream(*impl_, upstream_, host, port);
    if (err) co_return err;
    upstream_host_ = host;
    upstream_port_ = port;
    co_return std::nullopt;
  }

  // The result says whether the client connection can take another request: false when closing was
  // asked for or the write failed.
  Awaitable<bool> answer(const Response& response, bool head_request, bool close) {
    bool failed = static_cast<bool>(
        co_await write_all(client_, answer_bytes(response, head_request, close), client_timeout()));
    co_return !close && !failed;
  }

  // Dropping the upstream first makes the next request open a fresh one; the 502 also closes the
  // client connection.
  Awaitable<bool> upstream_failed(const std::string& why, bool head_request) {
    upstream_.reset();
    log::warn(kLog, "upstream failed", {{"host", upstream_host_}, {"error", why}});
    co_return co_await answer(bad_gateway(why), head_request, true);
  }

  // One request and its response. Returns whether the client connection stays open.
  Awaitable<bool> exchange(std::unique_ptr<http::request_parser<http::empty_body>> head_parser) {
    // The head parser stays alive until its state moves into the body parser below, so `in` is
    // read only before that.
    const auto& in = head_parser->get();
    const bool head_request = in.method() == http::verb::head;
    RequestHead head;
    head.method = std::string(in.method_string());
    head.version = in.version();
    std::string target(in.target());
    std::string up_host = host_;
    std::uint16_t up_port = port_;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      const bool https = target[4] == 's';
      std::string_view rest = std::string_view(target).substr(https ? 8 : 7);
      std::size_t path_at = rest.find_first_of("/?#");
      std::string_view authority = rest.substr(0, path_at);
      std::string origin =
          path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
      if (origin.front() != '/') origin.insert(0, "/");
      if (!tunnel_) {
        // A plain proxy request: its absolute URI names the upstream.
        if (https || !split_authority(authority, 80, up_host, up_port)) {
          co_return co_await answer(simple(400), head_request, true);
        }
        // The session's host and port follow the latest absolute URI, so the hook's connect_host
        // and connect_port name this request's target.
        host_ = up_host;
        port_ = up_port;
      }
      head.uri = target;
      head.target = origin;
    } else if (!tunnel_ || target.empty() || target.front() != '/') {
      // Outside a tunnel a request needs an absolute URI, and inside one its target must start
      // with '/'; other forms, such as "*", get 400.
      co_return co_await answer(simple(400), head_request, true);
    } else {
      head.uri = std::string(tls_ ? "https://" : "http://") +
                 authority_text(host_, port_, tls_ ? 443 : 80) + target;
      head.target = target;
    }

    bool expect_continue = false;
    for (const auto& field : in) {
      std::string name(field.name_string());
      std::string value(field.value());
      // Expect is handled by the proxy and not passed upstream; the 100 Continue it asks for is
      // sent when the body is first read.
      if (iequals_ascii(name, "Expect")) {
        if (iequals_ascii(value, "100-continue")) expect_continue = true;
        continue;
      }
      head.headers.add(std::move(name), std::move(value));
    }
    bool ws_upgrade = false;
    // The ws_upgrade flag goes to remove_hop_by_hop, which treats a WebSocket handshake's headers
    // differently from other requests.
    if (auto upgrade = head.headers.get("Upgrade")) {
      ws_upgrade = iequals_ascii(*upgrade, "websocket");
    }
    remove_hop_by_hop(head.headers, ws_upgrade);

    // Read before the head parser's state moves away below.
    const bool client_keep_alive = in.keep_alive();
    // The head parser's state moves into a buffer_body parser, which carries on right after the
    // head to read the body.
    http::request_parser<http::buffer_body> parser(std::move(*head_parser));
    parser.body_limit(boost::none);
    RequestImpl<Client, Upstream> req(*this, parser);
    req.head = std::move(head);
    req.expect_continue_ = expect_continue && req.head.version >= 11;
    // True when the head alone did not finish the message, that is a declared length above zero or
    // chunked coding.
    req.has_body_ = !parser.is_done();
    if (auto cl = parser.content_length()) req.content_length_ = *cl;

    // Without a hook every request is forwarded unchanged; a hook that throws becomes a 502
    // answer.
    Outcome outcome = Forward{};
    if (cfg_.on_request) {
      try {
        outcome = co_await cfg_.on_request(req);
      } catch (const std::exception& e) {
        log::error(kLog, "request hook failed", {{"error", e.what()}});
        outcome = Answer{bad_gateway("the request could not be handled")};
      }
    }
    // When the hook's body read found the client gone, nothing can be answered.
    if (req.read_error_ == BodyError::client_gone) co_return false;
    // A body the hook did not use is read and dropped when it is small and already on its way
    // (not held back by Expect), so that the connection can be reused.
    const bool replaced =
        std::holds_alternative<Answer>(outcome) || std::get<Forward>(outcome).body.has_value();
    // Reading and dropping needs all of these: the hook replaced the body or answered, nothing
    // read yet, a body present, no Expect wait, and a declared length of at most kDrainLimit, so
    // chunked bodies are not drained.
    if (replaced && !req.attempted_ && req.has_body_ && !req.expect_continue_ &&
        req.content_length_ && *req.content_length_ <= kDrainLimit) {
      std::vector<char> sink(kChunk);
      while (!parser.is_done()) {
        auto [n, err] = co_await read_body_piece(parser, req, sink);
        if (err) co_return false;
      }
    }
    // The client's body is still (partly) on the wire: the connection cannot be reused.
    const bool body_left = !parser.is_done();

    if (auto* reply = std::get_if<Answer>(&outcome)) {
      // An answer of the hook closes the client when it asked to close or when its body is still
      // partly unread.
      co_return co_await answer(reply->response, head_request, !client_keep_alive || body_left);
    }
    auto& forward = std::get<Forward>(outcome);
    // A failed connection gets a 502, with the same closing rule as an answer of the hook.
    if (auto err = co_await ensure_upstream(up_host, up_port)) {
      log::warn(kLog, "upstream connection failed", {{"host", up_host}, {"error", *err}});
      co_return co_await answer(bad_gateway(*err), head_request, !client_keep_alive || body_left);
    }

    // The request head as it goes upstream; the framing is ours.
    RequestHead& out = req.head;
    // The client's framing headers are dropped; Content-Length or chunked coding is chosen below
    // from how the body is sent.
    out.headers.remove("Content-Length");
    out.headers.remove("Transfer-Encoding");
    std::string head_text = out.method + " " + out.target + " HTTP/1.1\r\n";
    // Host is added from the upstream authority only when the client sent none.
    if (!out.headers.contains("Host")) {
      head_text += "Host: " + authority_text(up_host, up_port, tls_ ? 443 : 80) + "\r\n";
    }
    for (const auto& f : out.headers) head_text += f.name + ": " + f.value + "\r\n";

    std::optional<std::string> whole;
    // The body to send whole, in order of priority: one the hook supplied, one the hook read, or
    // an empty body after a read was tried and failed.
    if (forward.body) {
      whole = std::move(*forward.body);
    } else if (req.read_ok_) {
      whole = std::move(req.body_);
    } else if (req.attempted_) {
      whole = std::string();  // a failed read leaves nothing trustworthy to stream
    }
    // A body sent whole while the client's own body is still partly unread would leave those bytes
    // to be parsed as the next request, so the client connection closes after this exchange.
    bool close_client = !client_keep_alive || (whole.has_value() && body_left);

    if (whole || !req.has_body_) {
      // Content-Length goes on every body sent whole, even an empty one when the request had a
      // body or the hook supplied one; a bodiless request with no replacement gets no length
      // header.
      if (whole && (!whole->empty() || req.has_body_ || forward.body)) {
        head_text += "Content-Length: " + std::to_string(whole->size()) + "\r\n";
      }
      head_text += "\r\n";
      if (whole) head_text += *whole;
      if (co_await write_all(*upstream_, head_text, upstream_timeout())) {
        co_return co_await upstream_failed("the upstream connection failed", head_request);
      }
    } else {
      // Stream the original body as it arrives.
      BodyTransform* transform = forward.transform.get();
      // Chunked coding is used when a transform may change the length or the client declared none;
      // otherwise the client's Content-Length passes on unchanged.
      const bool chunked = transform != nullptr || !req.content_length_;
      head_text += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                           : "Content-Length: " + std::to_string(*req.content_length_) + "\r\n\r\n";
      // When body bytes already arrived with the head, both go out in one write.
      std::string pending_head;
      // When body bytes already sit in the client buffer, the head is held back and goes out in
      // the same write as the first piece.
      if (cbuf_.size() > 0) {
        pending_head = std::move(head_text);
      } else if (co_await write_all(*upstream_, head_text, upstream_timeout())) {
        co_return co_await upstream_failed("the upstream connection failed", head_request);
      }
      std::vector<char> buf(kChunk);
      std::string framed;
      for (;;) {
        auto [n, err] = co_await read_body_piece(parser, req, buf);
        if (err) {
          // A request left half-sent upstream cannot be reused, so the upstream connection is
          // dropped.
          upstream_.reset();
          if (*err == BodyError::bad_framing) {
            co_await answer(simple(400), head_request, true);
          }
          co_return false;
        }
        std::string_view piece(buf.data(), n);
        // framed starts with the held-back head on the first round and empty afterwards.
        framed = std::move(pending_head);
        pending_head.clear();
        bool done = parser.is_done();
        if (transform != nullptr) {
          auto converted = transform->update(piece);
          Result<std::string> last = std::string();
          // finish runs only after the last piece, so its output goes out in the same write as the
          // closing chunk.
          if (converted && done) last = transform->finish();
          if (!converted || !last) {
            log::error(kLog, "request body transform failed",
                       {{"error", (!converted ? converted.error() : last.error()).message}});
            upstream_.reset();
            co_await answer(bad_gateway("the request body could not be decoded"), head_request,
                            true);
            co_return false;
          }
          if (!converted->empty()) chunk_frame(framed, *converted);
          if (!last->empty()) chunk_frame(framed, *last);
        } else if (chunked) {
          if (n > 0) chunk_frame(framed, piece);
        } else {
          framed.append(piece);
        }
        // The zero-size chunk ends a chunked body once the parser reports the request complete.
        if (done && chunked) framed += "0\r\n\r\n";
        // Nothing is written when a round produced no bytes.
        if (!framed.empty() && co_await write_all(*upstream_, framed, upstream_timeout())) {
          co_return co_await upstream_failed("the upstream connection failed", head_request);
        }
        if (done) break;
      }
    }
    // The reply decides whether the client stays, together with close_client from the request
    // side.
    co_return co_await relay_response(req, head_request, ws_upgrade, close_client);
  }

  Awaitable<bool> relay_response(RequestImpl<Client, Upstream>& req, bool head_request,
                                 bool ws_upgrade, bool close_client) {
    // Loops only past interim 1xx replies; every other status returns from inside.
    for (;;) {
      http::response_parser<http::buffer_body> rp;
      rp.header_limit(static_cast<std::uint32_t>(cfg_.header_limit));
      rp.body_limit(boost::none);
      // For HEAD the parser expects no body, whatever the headers declare.
      if (head_request) rp.skip(true);
      lowest(*upstream_).expires_after(upstream_timeout());
      // ubuf_ is cleared only when a new upstream opens, so bytes already buffered on a reused
      // connection are parsed first.
      auto [ec, n] = co_await http::async_read_header(*upstream_, ubuf_, rp, kTuple);
      if (ec) {
        co_return co_await upstream_failed("no valid response: " + error_text(ec), head_request);
      }
      const auto& res = rp.get();
      const int status = static_cast<int>(res.result_int());
      Headers headers;
      for (const auto& field : res) {
        headers.add(std::string(field.name_string()), std::string(field.value()));
      }
      // A protocol switch is accepted only for a WebSocket upgrade request; after relaying, the
      // connection no longer speaks HTTP, so the session ends.
      if (status == 101) {
        if (!ws_upgrade) {
          co_return co_await upstream_failed("unexpected protocol switch", head_request);
        }
        remove_hop_by_hop(headers, true);
        if (co_await write_all(client_, response_head_text(status, res.reason(), headers, ""),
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
          if (co_await write_all(client_, response_head_text(status, res.reason(), headers, ""),
                                 client_timeout())) {
            co_return false;
          }
        }
        continue;
      }
      const bool upstream_keep = res.keep_alive();
      std::optional<std::uint64_t> length;
      if (auto cl = rp.content_length()) length = *cl;
      // The upstream's own Content-Length text is kept for HEAD and 304 replies, whose length
      // describes a body that is not sent.
      const std::string declared(headers.get("Content-Length").value_or(""));
      remove_hop_by_hop(headers, false);
      headers.remove("Content-Length");
      const bool has_body = !rp.is_done();
      bool chunked_out = false;
      std::string extra;
      // A HEAD reply declaring Content-Length: 5000 passes 5000 on with no body; a 204 gets no
      // length at all.
      if (head_request || status == 204 || status == 304) {
        if (!declared.empty() && status != 204) extra = "Content-Length: " + declared + "\r\n";
      } else if (length) {
        extra = "Content-Length: " + std::to_string(*length) + "\r\n";
      } else if (has_body) {
        if (req.head.version >= 11) {
          chunked_out = true;
          extra = "Transfer-Encoding: chunked\r\n";
        } else {
          close_client = true;
        }
      } else {
        // A bodiless reply gets an explicit zero length, so the client does not read until close.
        extra = "Content-Length: 0\r\n";
      }
      if (close_client) extra += "Connection: close\r\n";
      // The head waits for the first body bytes only when they already arrived with it, so a
      // slow stream still shows its head at once.
      std::string pending_head = response_head_text(status, res.reason(), headers, extra);
      if (!has_body || ubuf_.size() == 0) {
        if (co_await write_all(client_, pending_head, client_timeout())) {
          upstream_.reset();
          co_return false;
        }
        pending_head.clear();
      }
      if (has_body) {
        std::vector<char> buf(kChunk);
        std::string framed;
        while (!rp.is_done()) {
          rp.get().body().data = buf.data();
          rp.get().body().size = buf.size();
          lowest(*upstream_).expires_after(upstream_timeout());
          auto [rec, rn] = co_await http::async_read_some(*upstream_, ubuf_, rp, kTuple);
          if (rec == http::error::need_buffer) rec = {};
          std::size_t got = buf.size() - rp.get().body().size;
          // A round writes when it got bytes, when the head is still held back, or when a chunked
          // body just ended and needs its closing chunk.
          if (got > 0 || !pending_head.empty() || (chunked_out && rp.is_done())) {
            framed = std::move(pending_head);
            pending_head.clear();
            std::string_view piece(buf.data(), got);
            if (chunked_out) {
              if (got > 0) chunk_frame(framed, piece);
            } else {
              framed.append(piece);
            }
            if (chunked_out && rp.is_done()) framed += "0\r\n\r\n";
            if (co_await write_all(client_, framed, client_timeout())) {
              upstream_.reset();
              co_return false;
            }
          }
          if (rec) {
            // The upstream broke off inside the body: the client cannot get a complete
            // response, so its connection ends too.
            upstream_.reset();
            co_return false;
          }
        }
      }
      // An upstream that asked to close is dropped, and the next request opens a new connection.
      if (!upstream_keep) upstream_.reset();
      co_return !close_client;
    }
  }

  Awaitable<void> relay_websocket(const std::string& uri) {
    auto idle = secs(cfg_.tunnel_idle_timeout_s);
    // Bytes already buffered past the handshake on either side become the first data of each pump,
    // so no frame is lost.
    std::string from_client(static_cast<const char*>(cbuf_.data().data()), cbuf_.size());
    cbuf_.consume(cbuf_.size());
    std::string from_server(static_cast<const char*>(ubuf_.data().data()), ubuf_.size());
    ubuf_.consume(ubuf_.size());
    const WebSocketHook& hook = cfg_.on_websocket;
    WsContext up_ctx{WsDirection::client_to_server, uri};
    WsContext down_ctx{WsDirection::server_to_client, uri};
    // Each observer calls the WebSocket hook once per message, tagged with its direction and the
    // request URI.
    WsFrameObserver up_obs([&](const WsMessage& m) {
      if (hook) hook(up_ctx, m);
    });
    WsFrameObserver down_obs([&](const WsMessage& m) {
      if (hook) hook(down_ctx, m);
    });
    // Whichever direction ends first cancels the other, and the upstream is dropped after both
    // stop.
    co_await (pump(client_, *upstream_, std::move(from_client), &up_obs, idle, false) ||
              pump(*upstream_, client_, std::move(from_server), &down_obs, idle, false));
    upstream_.reset();
  }

  std::shared_ptr<Impl> impl_;
  // Initialized from impl_, which is declared just above and so is set first; the reference stays
  // valid while the session holds impl_.
  const ProxyConfig& cfg_;
  Client& client_;
  // The client-side buffer belongs to the caller and may hold bytes read before the session began.
  beast::flat_buffer& cbuf_;
  std::string host_;
  std::uint16_t port_;
  bool tls_;
  bool tunnel_ = false;
  std::unique_ptr<Upstream> upstream_;
  std::string upstream_host_;
  std::uint16_t upstream_port_ = 0;
  beast::flat_buffer ubuf_;
};

// ---------------------------------------------------------------------------------------------
// The CONNECT front.

Awaitable<void> write_reply(PlainStream& s, int status, std::string_view why, unsigned timeout_s) {
  // Only a 502 keeps its explanatory body; other statuses go out with an empty body, and every
  // reply closes the connection.
  Response r = bad_gateway(why);
  r.status = status;
  if (status != 502) r.body.clear();
  co_await write_all(s, answer_bytes(r, false, true), secs(timeout_s));
}

Awaitable<void> pass_through(std::shared_ptr<Impl> impl, PlainStream& client,
                             beast::flat_buffer& cbuf, const std::string& host,
                             std::uint16_t port) {
  const auto& cfg = impl->config;
  PlainStream upstream(client.get_executor());
  if (auto err = co_await connect_tcp(*impl, upstream, host, port)) {
    log::warn(kLog, "tunnel connection failed", {{"host", host}, {"error", *err}});
    co_await write_reply(client, 502, *err, cfg.read_timeout_s);
    co_return;
  }
  if (co_await write_all(client, std::string_view("HTTP/1.1 200 Connection established\r\n\r\n"),
                         secs(cfg.read_timeout_s))) {
    co_return;
  }
  // Bytes the client sent after the CONNECT head are forwarded first.
  std::string early(static_cast<const char*>(cbuf.data().data()), cbuf.size());
  cbuf.consume(cbuf.size());
  auto idle = secs(cfg.tunnel_idle_timeout_s);
  // Both directions must end, and each only half-closes its destination on EOF, so one side
  // finishing its sending does not cut off the other.
  co_await (pump(client, upstream, std::move(early), nullptr, idle, true) &&
            pump(upstream, client, std::string(), nullptr, idle, true));
}

// Takes the client stream and buffer by value, because the TLS wrapper takes ownership of the
// stream.
Awaitable<void> intercept(std::shared_ptr<Impl> impl, PlainStream client, beast::flat_buffer cbuf,
                          std::string host, std::uint16_t port) {
  const auto& cfg = impl->config;
  if (co_await write_all(client, std::string_view("HTTP/1.1 200 Connection established\r\n\r\n"),
                         secs(cfg.read_timeout_s))) {
    co_return;
  }
  // The first byte tells TLS (a handshake record) from plain HTTP inside the tunnel.
  if (cbuf.size() == 0) {
    // The first bytes must arrive within the handshake timeout.
    client.expires_after(secs(cfg.handshake_timeout_s));
    auto [ec, n] = co_await client.async_read_some(cbuf.prepare(kChunk), kTuple);
    if (ec) co_return;
    cbuf.commit(n);
  }
  if (static_cast<const unsigned char*>(cbuf.data().data())[0] != 0x16) {
    Session<PlainStream, PlainStream> session(impl, client, cbuf, host, port, false);
    session.set_tunnel();
    co_await session.run(nullptr);
    co_return;
  }
  // Issues or fetches a leaf certificate for the CONNECT host; without one the connection is
  // dropped with no reply.
  auto leaf = cfg.authority->leaf_for(host);
  if (!leaf) {
    log::error(kLog, "leaf certificate could not be issued",
               {{"host", host}, {"error", leaf.error().message}});
    co_return;
  }
  // The TCP stream moves into the TLS wrapper here; `client` is not used after this point.
  TlsStream tls(std::move(client), impl->server_tls.native_handle());
  SSL* ssl = tls.native_handle();
  if (!tls.valid() || SSL_use_certificate(ssl, (*leaf)->x509()) != 1 ||
      SSL_use_PrivateKey(ssl, cfg.authority->private_key()) != 1) {
    log::error(kLog, "leaf certificate could not be used", {{"host", host}});
    co_return;
  }
  // The bytes read to tell TLS from plain HTTP are fed to TLS as the start of the handshake, since
  // they were already taken off the socket.
  tls.feed(cbuf.data().data(), cbuf.size());
  cbuf.consume(cbuf.size());
  cbuf.shrink_to_fit();
  tls.next_layer().expires_after(secs(cfg.handshake_timeout_s));
  error_code hec = co_await tls::handshake(tls, true);
  if (hec) {
    log::debug(kLog, "client TLS handshake failed", {{"host", host}, {"error", error_text(hec)}});
    co_return;
  }
  Session<TlsStream, TlsStream> session(impl, tls, cbuf, host, port, true);
  session.set_tunnel();
  co_await session.run(nullptr);
  // A short bound on the TLS close, so a client that stops reading cannot hold the connection
  // open.
  tls.next_layer().expires_after(std::chrono::seconds(2));
  co_await tls::shutdown(tls);
}

Awaitable<void> serve_connection(std::shared_ptr<Impl> impl, tcp::socket socket) {
  ActiveGuard guard(impl->active);
  const auto& cfg = impl->config;
  PlainStream client(std::move(socket));
  beast::flat_buffer cbuf;
  auto head = std::make_unique<http::request_parser<http::empty_body>>();
  head->header_limit(static_cast<std::uint32_t>(cfg.header_limit));
  head->body_limit(boost::none);
  // The handshake timeout bounds reading the first head of the connection.
  client.expires_after(secs(cfg.handshake_timeout_s));
  auto [ec, n] = co_await http::async_read_header(client, cbuf, *head, kTuple);
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await write_reply(client, 431, "", cfg.read_timeout_s);
    } else if (n > 0 && ec != beast::error::timeout) {
      co_await write_reply(client, 400, "", cfg.read_timeout_s);
    }
    co_return;
  }
  const auto& req = head->get();
  // Any method other than CONNECT is plain proxying; its head is handed to the session, so it is
  // not read again.
  if (req.method() != http::verb::connect) {
    Session<PlainStream, PlainStream> session(impl, client, cbuf, "", 80, false);
    co_await session.run(std::move(head));
    co_return;
  }
  std::string host;
  std::uint16_t port = 0;
  if (!split_authority(req.target(), 443, host, port)) {
    co_await write_reply(client, 400, "", cfg.read_timeout_s);
    co_return;
  }
  // The head parser is not needed once the tunnel target is known.
  head.reset();
  // Names decide interception; a tunnel to an address literal is never intercepted.
  bool wanted =
      !is_ip_literal(host) && cfg.authority && cfg.should_intercept && cfg.should_intercept(host);
  // Interception needs a certificate authority and an interception hook that accepts the name;
  // otherwise the bytes pass through untouched.
  if (wanted) {
    co_await intercept(impl, std::move(client), std::move(cbuf), host, port);
  } else {
    co_await pass_through(impl, client, cbuf, host, port);
  }
}

Awaitable<Result<void>> accept_loop(std::shared_ptr<Impl> impl) {
  for (;;) {
    if (impl->stopped.load()) co_return Result<void>();
    auto [ec, socket] = co_await impl->acceptor.async_accept(kTuple);
    // stop closes the acceptor, which aborts the pending accept; the flags also catch a stop that
    // lands between accepts.
    if (ec == asio::error::operation_aborted || impl->stopped.load() || !impl->acceptor.is_open()) {
      co_return Result<void>();
    }
    if (ec) {
      log::error(kLog, "Failed to accept incoming connection", {{"error", error_text(ec)}});
      if (is_descriptor_shortage(ec)) {
        // A 100 ms pause after a descriptor shortage gives other connections time to close before
        // the next try.
        asio::steady_timer pause(impl->acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Held through the hand-off, so close_loops cannot mark the loops closed while a socket is
    // being given to one.
    std::lock_guard lock(impl->loops_mutex);
    if (impl->loops_closed || impl->loops.empty()) {
      socket.close(ignored);
      continue;
    }
    auto& loop = *impl->loops[impl->next_loop.fetch_add(1) % impl->loops.size()];
    auto protocol = socket.local_endpoint(ignored).protocol();
    // The socket leaves the accepting io_context and is reassigned by descriptor to the chosen
    // loop's context, so all its I/O runs on that loop's thread.
    int fd = socket.release(ignored);
    if (ignored) continue;
    tcp::socket moved(loop.context);
    moved.assign(protocol, fd, ignored);
    // After a failed assignment no socket owns the descriptor, so it is closed directly.
    if (ignored) {
      ::close(fd);
      continue;
    }
    // An exception escaping a connection is logged and ends that connection alone.
    asio::co_spawn(loop.context, serve_connection(impl, std::move(moved)),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::error(kLog, "connection task failed", {{"error", ex.what()}});
                     } catch (...) {
                       log::error(kLog, "connection task failed");
                     }
                   });
  }
}

Result<void> setup_tls(Impl& impl) {
  SSL_CTX* server = impl.server_tls.native_handle();
  // Both contexts refuse anything older than TLS 1.2.
  SSL_CTX_set_min_proto_version(server, TLS1_2_VERSION);
  SSL_CTX_set_mode(server, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(server, alpn_select, nullptr);
  // Renegotiation is refused, and the server's cipher order wins over the client's.
  SSL_CTX_set_options(server, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  SSL_CTX* client = impl.client_tls.native_handle();
  SSL_CTX_set_min_proto_version(client, TLS1_2_VERSION);
  SSL_CTX_set_mode(client, SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // Upstream connections offer http/1.1 alone through ALPN.
  SSL_CTX_set_alpn_protos(client, kAlpn, sizeof kAlpn);
  error_code ec;
  // Upstream certificates are checked against the system trust store, and with verify_peer a
  // certificate that fails the check fails the handshake.
  impl.client_tls.set_default_verify_paths(ec);
  if (ec) return Error("TLS trust store: " + error_text(ec));
  impl.client_tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error("TLS verify mode: " + error_text(ec));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view body_error_text(BodyError error) {
  switch (error) {
    case BodyError::too_large:
      return "request body too large";
    case BodyError::client_gone:
      return "the client went away";
    case BodyError::bad_framing:
      return "malformed request body framing";
  }
  // Reached only for a value outside the listed enumerators.
  return "request body error";
}

namespace {

// A named coroutine rather than a capturing lambda: g++ 12 destroys the captures of a
// coroutine lambda handed to co_spawn twice. Parameters live in the coroutine frame.
Awaitable<void> run_caught(std::function<void()> work) {
  // Exceptions thrown by the work are logged here and do not reach the caller of run_blocking.
  try {
    work();
  } catch (const std::exception& e) {
    log::error(kLog, "blocking task failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kLog, "blocking task failed");
  }
  co_return;
}

}  // namespace

// The work runs on the blocking pool, and the caller's coroutine resumes once it has finished.
Awaitable<void> run_blocking(std::function<void()> work) {
  Awaitable<void> task = run_caught(std::move(work));
  co_await asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
}

Result<std::unique_ptr<ProxyServer>> ProxyServer::bind(asio::io_context& io, ProxyConfig config) {
  std::string host;
  std::uint16_t port = 0;
  std::string_view listen = config.listen;
  // split_authority refuses port 0, so a zero port is handled apart.
  bool zero_port = listen.size() >= 2 && listen.substr(listen.size() - 2) == ":0";
  if (zero_port) listen.remove_suffix(2);
  if (!split_authority(listen, 0, host, port) || (!zero_port && port == 0)) {
    return Error("invalid listen address: " + config.listen);
  }
  error_code ec;
  // Only address literals are accepted; names are not resolved.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Error("invalid listen address: " + config.listen);

  auto impl = std::make_shared<Impl>(io, std::move(config));
  if (auto tls = setup_tls(*impl); !tls) return tls.error();
  tcp::endpoint endpoint(address, port);
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(os_error_text(ec.value()), ec.value());
  // The endpoint is read back, giving the actual port when 0 was asked for.
  impl->local = acceptor.local_endpoint(ec);
  impl->start_loops(impl->config.connection_threads);
  {
    std::lock_guard lock(servers_mutex());
    auto& list = servers();
    // Entries of destroyed servers are pruned before the new one is added.
    list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }),
               list.end());
    list.push_back(impl);
  }
  return std::unique_ptr<ProxyServer>(new ProxyServer(std::move(impl)));
}

ProxyServer::ProxyServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop closes the listener, and closing the loops then cuts every open connection.
ProxyServer::~ProxyServer() {
  stop();
  impl_->close_loops();
}

std::uint16_t ProxyServer::local_port() const {
  return impl_->local.port();
}

std::string ProxyServer::local_address() const {
  std::string address = impl_->local.address().to_string();
  if (impl_->local.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(impl_->local.port());
}

Awaitable<Result<void>> ProxyServer::serve() {
  auto impl = impl_;
  // The accept loop runs on the acceptor's strand, and this coroutine waits for its result.
  auto result = co_await asio::co_spawn(impl->acceptor.get_executor(), accept_loop(impl),
                                        asio::use_awaitable);
  // Leaving serve (finished or abandoned) closes the listener.
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  co_return result;
}

void ProxyServer::stop() {
  auto impl = impl_;
  // exchange makes only the first call post the close.
  if (!impl || impl->stopped.exchange(true)) return;
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ignored;
    impl->acceptor.cancel(ignored);
    impl->acceptor.close(ignored);
  });
}

Result<void> ProxyServer::run(unsigned threads) {
  Result<void> outcome;
  // When serving ends for any reason, the io_context is stopped, which lets run_io_threads return.
  asio::co_spawn(impl_->io, serve(), [this, &outcome](std::exception_ptr e, Result<void> r) {
    outcome = e ? Result<void>(Error("proxy serving loop failed")) : std::move(r);
    impl_->io.stop();
  });
  run_io_threads(impl_->io, threads);
  impl_->close_loops();
  return outcome;
}

std::size_t ProxyServer::active_connections() const {
  return impl_->active.load();
}

void run_io_threads(asio::io_context& io, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  // The calling thread is one of the threads, so threads = 4 starts three more.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  // The io_context stopped: the connections of its servers end with it.
  std::vector<std::shared_ptr<Impl>> bound;
  {
    std::lock_guard lock(servers_mutex());
    // Servers are matched to this io_context by its address.
    for (auto& weak : servers()) {
      if (auto impl = weak.lock(); impl && &impl->io == &io) bound.push_back(std::move(impl));
    }
  }
  for (auto& impl : bound) impl->close_loops();
}

void raise_open_file_limit() {
  rlimit limit{};
  // Raises the soft limit on open descriptors to the hard limit; a failure leaves the limit as it
  // was.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace qvn::proxy
