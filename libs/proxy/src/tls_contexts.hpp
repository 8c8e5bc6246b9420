// The two TLS contexts of a proxy server: towards clients (TLS 1.2 or later, HTTP/1.1 by ALPN,
// no renegotiation) and towards upstreams (the system's trust, the peer verified).
#pragma once

#include "qvnimbrel/base/result.hpp"
#include "stream_io.hpp"

namespace qvn::proxy {

Result<void> configure_tls_contexts(ssl::context& towards_clients, ssl::context& towards_upstreams);

}  // namespace qvn::proxy
