// Connecting to upstreams: resolving, refusing the proxy's own listening address, and for TLS
// the handshake that verifies the upstream's certificate against its name (or address).
// Every client is this user's own process (another user's connection is closed at accept),
// so this host's own addresses are reached as that user could reach them. Failures come back
// as a sentence for the log and the 502 body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server_impl.hpp"
#include "stream_io.hpp"

namespace qvn::proxy {

Awaitable<std::optional<std::string>> connect_tcp(ProxyServer::Impl& impl,
                                                  beast::tcp_stream& stream,
                                                  const std::string& host, std::uint16_t port);

Awaitable<std::optional<std::string>> open_upstream(ProxyServer::Impl& impl,
                                                    std::unique_ptr<PlainStream>& out,
                                                    const std::string& host, std::uint16_t port);

Awaitable<std::optional<std::string>> open_upstream(ProxyServer::Impl& impl,
                                                    std::unique_ptr<TlsStream>& out,
                                                    const std::string& host, std::uint16_t port);

}  // namespace qvn::proxy
