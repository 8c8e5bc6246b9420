// One client connection speaking HTTP/1.1, inside an intercepted tunnel or as plain proxy
// HTTP: reads each request head, hands the request to the request hook, forwards it (or
// answers for the hook) and relays the response or the WebSocket that follows.
//
// The session is written once for both stream types and instantiated for plain and TLS
// streams at the end of each of its source files (session_request.cpp,
// session_forward.cpp, session_response.cpp), which keeps Beast's parsers out of the other
// sources.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qvnimbrel/proxy/hooks.hpp"
#include "server_impl.hpp"
#include "stream_io.hpp"

namespace qvn::proxy {

namespace http = beast::http;

using HeadParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<http::buffer_body>;

template <class Client, class Upstream>
class Session;

// What the hook sees of one request; the body is read through the session.
template <class Client, class Upstream>
class RequestImpl final : public ProxyRequest {
 public:
  RequestImpl(Session<Client, Upstream>& s, BodyParser& parser,
              std::shared_ptr<MemoryBudget> budget)
      : memory_(std::move(budget)), session_(s), parser_(parser) {}

  std::string_view connect_host() const override { return session_.host_; }
  std::uint16_t connect_port() const override { return session_.port_; }
  bool is_tls() const override { return session_.tls_; }
  bool has_body() const override { return has_body_; }
  std::optional<std::uint64_t> content_length() const override { return content_length_; }
  const std::string* body() const override { return read_ok_ ? &body_ : nullptr; }
  Awaitable<std::variant<std::string_view, BodyError>> read_body(std::size_t limit) override;
  BudgetShare& memory() override { return memory_; }
  bool mark_decided() override { return fate_.decide(); }

  bool has_body_ = false;
  std::optional<std::uint64_t> content_length_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool attempted_ = false;  // reading the body began
  bool read_ok_ = false;
  std::optional<BodyError> read_error_;
  bool timed_out_ = false;  // the body did not arrive in time (the hook sees client_gone)
  ExchangeFate fate_;       // the hook's outcome (mark_decided) or the drain's 503, first wins
  std::optional<std::chrono::steady_clock::time_point> body_started_;
  std::uint64_t body_received_ = 0;
  // The body read for the hook; past the limit, the bytes read so far.
  std::string body_;
  BudgetShare memory_;

 private:
  Session<Client, Upstream>& session_;
  BodyParser& parser_;
};

// The request head as the session understood it.
struct ParsedHead {
  RequestHead head;
  std::string upstream_host;
  std::uint16_t upstream_port = 0;
  bool expect_continue = false;  // "Expect: 100-continue" (the field itself is not passed on)
  bool websocket_upgrade = false;
};

// How one request goes on after the hook forwarded it.
struct ForwardPlan {
  std::string upstream_host;
  std::uint16_t upstream_port = 0;
  bool head_request = false;
  bool websocket_upgrade = false;
  bool client_keep_alive = true;
  bool body_left = false;  // the client's body is still (partly) unread on the connection
};

template <class Client, class Upstream>
class Session {
 public:
  using Request = RequestImpl<Client, Upstream>;

  Session(std::shared_ptr<ProxyServer::Impl> impl, ConnectionWatch& watch, Client& client,
          beast::flat_buffer& cbuf, std::string host, std::uint16_t port, bool tls)
      : impl_(std::move(impl)),
        cfg_(impl_->config),
        watch_(watch),
        client_(client),
        cbuf_(cbuf),
        host_(std::move(host)),
        port_(port),
        tls_(tls),
        ubuf_(read_buffer_limit(cfg_.header_limit)) {}

  // Requests inside a CONNECT tunnel use origin-form targets.
  void set_tunnel() { tunnel_ = true; }

  // Serves requests until the connection ends. `first` is a head already read (plain proxy).
  Awaitable<void> run(std::unique_ptr<HeadParser> first);

  // Whether the session ended on a response body that the upstream broke off: the client's
  // connection must then end without a sign of a proper end (no TLS close_notify).
  bool response_cut() const { return response_cut_; }
  // Whether the session ended on a request whose client may still be sending it (its body was
  // not read to its end): the connection then closes lingering (linger.hpp), so that the
  // answer reaches the client.
  bool client_still_sending() const { return client_sending_; }

 private:
  friend class RequestImpl<Client, Upstream>;

  std::chrono::seconds client_timeout() const { return secs(cfg_.read_timeout_s); }
  std::chrono::steady_clock::time_point body_deadline(const Request& req) const;
  std::chrono::seconds upstream_timeout() const { return secs(cfg_.upstream_idle_timeout_s); }

  // session_request.cpp: the request side.
  Awaitable<bool> exchange(std::unique_ptr<HeadParser> head_parser);
  std::optional<ParsedHead> parse_head(const http::request_header<>& in);
  Awaitable<Outcome> call_hook(Request& req);
  Awaitable<bool> drain_unused_body(BodyParser& parser, Request& req, const Outcome& outcome);
  Awaitable<std::pair<std::size_t, std::optional<BodyError>>> read_body_piece(
      BodyParser& parser, Request& req, std::vector<char>& buf);
  Awaitable<bool> answer(const Response& response, bool head_request, bool close);
  Awaitable<bool> upstream_failed(const std::string& why, bool head_request);

  // session_forward.cpp: the request on its way upstream.
  Awaitable<std::optional<std::string>> ensure_upstream(const std::string& host,
                                                        std::uint16_t port);
  Awaitable<bool> forward(BodyParser& parser, Request& req, Forward& decided,
                          const ForwardPlan& plan);
  Awaitable<std::optional<bool>> stream_body(BodyParser& parser, Request& req,
                                             std::string head_text, BodyTransform* transform,
                                             bool head_request);

  // session_response.cpp: the response on its way back.
  Awaitable<bool> relay_response(Request& req, bool head_request, bool ws_upgrade,
                                 bool close_client);
  Awaitable<bool> relay_final_response(http::response_parser<http::buffer_body>& rp,
                                       Headers headers, unsigned request_version, bool head_request,
                                       bool close_client);
  Awaitable<bool> relay_response_body(http::response_parser<http::buffer_body>& rp,
                                      std::string pending_head, bool chunked_out);
  Awaitable<void> relay_websocket(const std::string& uri);

  std::shared_ptr<ProxyServer::Impl> impl_;
  const ProxyConfig& cfg_;
  ConnectionWatch& watch_;
  Client& client_;
  beast::flat_buffer& cbuf_;
  std::string host_;
  std::uint16_t port_;
  bool tls_;
  bool tunnel_ = false;
  std::unique_ptr<Upstream> upstream_;
  std::string upstream_host_;
  std::uint16_t upstream_port_ = 0;
  beast::flat_buffer ubuf_;
  bool response_cut_ = false;
  bool client_sending_ = false;
};

}  // namespace qvn::proxy
