// The two small loopback servers that run beside the proxy: the PAC server and the
// browser-extension event endpoint. Each is a minimal HTTP/1.1 responder of its own.
#pragma once

#include <string>
#include <vector>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/pipeline/pac.hpp"
#include "qvnimbrel/proxy/awaitable.hpp"

namespace qvn::pipeline {

// Seconds a client may take to send its request before the connection is closed.
inline constexpr unsigned kLocalServerReadTimeoutS = 15;

// Serves the PAC script on 127.0.0.1:{pac_port} with these vendor hosts. Serves until the
// process ends; completes only when the listener cannot be bound, with
// "PAC bind 127.0.0.1:{port}: {os error}".
proxy::Awaitable<Error> serve_pac(ServerPorts ports, std::vector<std::string> hosts);

// Serves the extension endpoint on 127.0.0.1:{extension_port}, storing accepted events.
// Only connections from this process's user are read; any other gets the 403 reply unread.
// Completes only when the listener cannot be bound, with
// "extension listener bind 127.0.0.1:{port}: {os error}".
proxy::Awaitable<Error> serve_extension_events(ServerPorts ports, events::EventStore store);

// Starts both servers as detached tasks on `io`; each logs "... stopped: {error}" at error
// level when it ends.
void spawn_local_servers(boost::asio::io_context& io, const ServerPorts& ports,
                         std::vector<std::string> hosts, events::EventStore store);

}  // namespace qvn::pipeline
