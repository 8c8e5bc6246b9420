// The front of every accepted connection: reads the first head and either serves plain proxy
// HTTP, or answers a CONNECT by intercepting the tunnel (TLS ended with a leaf for the host)
// or by passing its bytes through unread.
#pragma once

#include <memory>

#include "server_impl.hpp"
#include "stream_io.hpp"

namespace qvn::proxy {

// `watch` is the connection's place in the server's registry, which `registered` holds.
Awaitable<void> serve_connection(std::shared_ptr<ProxyServer::Impl> impl, tcp::socket socket,
                                 std::shared_ptr<ConnectionWatch> watch,
                                 std::unique_ptr<ConnectionRegistry::Registered> registered);

}  // namespace qvn::proxy
