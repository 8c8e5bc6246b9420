#include "upstream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vector>

#include "host_port.hpp"

namespace qvn::proxy {

namespace {

// True for the proxy's own listening endpoint, which an upstream must never be.
bool is_own_listener(const ProxyServer::Impl& impl, const tcp::endpoint& ep) {
  return ep.port() == impl.local.port() &&
         (ep.address() == impl.local.address() ||
          (impl.local.address().is_unspecified() && ep.address().is_loopback()));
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
    if (!is_own_listener(impl, entry.endpoint())) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return "refusing to connect " + host + " to the proxy itself";
  stream.expires_after(secs(impl.config.connect_timeout_s));
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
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
