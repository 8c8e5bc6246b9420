#include "upstream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vector>

#include "host_port.hpp"

namespace qvn::proxy {

namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it reaches; any other as it is.
asio::ip::address plain_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// True for an endpoint that may reach the proxy's own listener, which an upstream must never
// be. An unspecified address (0.0.0.0, ::) connects to this host, so it counts as reaching
// every local listener on its port, as loopback does for a listener on all addresses.
bool is_own_listener(const ProxyServer::Impl& impl, const tcp::endpoint& ep) {
  if (ep.port() != impl.local.port()) return false;
  const asio::ip::address target = plain_address(ep.address());
  const asio::ip::address local = plain_address(impl.local.address());
  return target == local || target.is_unspecified() ||
         (local.is_unspecified() && target.is_loopback());
}

// Connects `stream` to one endpoint on a socket of its own, opened here and marked
// close-on-exec before it connects (Asio would open it unmarked).
Awaitable<error_code> connect_one(beast::tcp_stream& stream, const tcp::endpoint& endpoint) {
  error_code ec;
  stream.socket().close(ec);
  stream.socket().open(endpoint.protocol(), ec);
  if (!ec) ec = mark_close_on_exec(stream.socket());
  if (ec) co_return ec;
  auto [cec] = co_await stream.async_connect(endpoint, kTuple);
  co_return cec;
}

}  // namespace

Awaitable<std::optional<std::string>> connect_tcp(ProxyServer::Impl& impl,
                                                  beast::tcp_stream& stream,
                                                  const std::string& host, std::uint16_t port) {
  tcp::resolver resolver(stream.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return "resolve " + host + ": " + error_text(rec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    if (is_own_listener(impl, entry.endpoint())) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return "refusing to connect " + host + " to the proxy itself";
  stream.expires_after(secs(impl.config.connect_timeout_s));
  // The endpoints in turn, as a range connect would, each on a fresh marked socket; the time
  // limit covers them all, and the last failure is the one reported.
  error_code cec;
  for (const auto& endpoint : endpoints) {
    cec = co_await connect_one(stream, endpoint);
    if (!cec || cec == beast::error::timeout || cec == asio::error::operation_aborted) break;
  }
  if (cec) co_return "connect " + host + ":" + std::to_string(port) + ": " + error_text(cec);
  stream.socket().set_option(tcp::no_delay(true));
  co_return std::nullopt;
}

Awaitable<std::optional<std::string>> open_upstream(ProxyServer::Impl& impl,
                                                    std::unique_ptr<PlainStream>& out,
                                                    const std::string& host, std::uint16_t port) {
  auto stream = std::make_unique<PlainStream>(co_await asio::this_coro::executor);
  if (auto err = co_await connect_tcp(impl, *stream, host, port)) co_return err;
  out = std::move(stream);
  co_return std::nullopt;
}

Awaitable<std::optional<std::string>> open_upstream(ProxyServer::Impl& impl,
                                                    std::unique_ptr<TlsStream>& out,
                                                    const std::string& host, std::uint16_t port) {
  PlainStream tcp_stream(co_await asio::this_coro::executor);
  if (auto err = co_await connect_tcp(impl, tcp_stream, host, port)) co_return err;
  auto stream = std::make_unique<TlsStream>(std::move(tcp_stream), impl.client_tls.native_handle());
  if (!stream->valid()) co_return "TLS with " + host + ": " + tls::last_ssl_error().message();
  SSL* ssl = stream->native_handle();
  // The certificate must name the host, or hold the address when the host is one. A name
  // written with its trailing dot is sent and checked without it.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    const std::string name = certificate_name(host);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  stream->next_layer().expires_after(secs(impl.config.connect_timeout_s));
  error_code ec = co_await tls::handshake(*stream, false);
  if (ec) {
    std::string why = error_text(ec);
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
    co_return "TLS with " + host + ":" + std::to_string(port) + ": " + why;
  }
  out = std::move(stream);
  co_return std::nullopt;
}

}  // namespace qvn::proxy
