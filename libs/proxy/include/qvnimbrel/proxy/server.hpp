// The intercepting proxy server: its settings, the bound listener and its connection threads.
// The hooks it calls are described in hooks.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/proxy/hooks.hpp"
#include "qvnimbrel/proxy/memory_budget.hpp"

namespace boost::asio {
class io_context;
}

namespace qvn::ca {
class InterceptionAuthority;
}

namespace qvn::proxy {

struct ProxyConfig {
  // "127.0.0.1:20000", "[::1]:8080" or a port of 0 for any free port.
  std::string listen;
  std::shared_ptr<const ca::InterceptionAuthority> authority;
  InterceptFilter should_intercept;
  RequestHook on_request;
  WebSocketHook on_websocket;  // may be empty

  // Threads that serve connections, each running an event loop of its own (0: one per
  // processor). The io_context given to bind() only runs the accept loop.
  unsigned connection_threads = 0;

  // Time-outs in seconds.
  unsigned connect_timeout_s = 30;       // upstream TCP connect and TLS handshake
  unsigned handshake_timeout_s = 30;     // client TLS handshake and the CONNECT head
  unsigned client_idle_timeout_s = 120;  // between requests on a kept-alive connection
  unsigned read_timeout_s = 60;          // a stalled read of a request head or body
  // A request body must also arrive whole in time: read_timeout_s from its first read plus
  // one second for every 16 KiB received (so an upload at 16 KiB/s or faster always fits),
  // at most this long in all. Past it, or past a stalled read, the client gets 408 and the
  // connection closes. Request heads are bounded in all by handshake_timeout_s (the first)
  // and client_idle_timeout_s (those after it), and a head cut short gets 408 too.
  unsigned body_deadline_cap_s = 600;
  unsigned upstream_idle_timeout_s = 600;  // a stalled upstream response (model replies are slow)
  unsigned tunnel_idle_timeout_s = 3600;   // a pass-through tunnel or WebSocket with no traffic
  std::size_t header_limit = 64 * 1024;    // request or response head
  // The memory that request bodies read for the hook may hold in all (none: no bound).
  std::shared_ptr<MemoryBudget> body_budget;
};

// The proxy server: a bound listener and the state its connections share.
class ProxyServer {
 public:
  // Binds the listen address on `io`; fails with the system's text (for example
  // "Address already in use (os error 98)"). Also builds the TLS contexts and starts the
  // connection threads.
  static Result<std::unique_ptr<ProxyServer>> bind(boost::asio::io_context& io, ProxyConfig config);
  // Stops the connection threads (call from any thread but those); open connections are cut.
  ~ProxyServer();

  // The bound port (useful with port 0) and address text ("127.0.0.1:PORT").
  std::uint16_t local_port() const;
  std::string local_address() const;

  // The accept loop: every accepted connection runs as its own task on one of the server's
  // connection threads (ProxyConfig::connection_threads).
  // Completes with success after stop(), or when the awaiting task is cancelled (for example
  // by an awaitable `||` race): the listener closes and no new connection is accepted, while
  // the connections already accepted go on until the server is destroyed (which stops the
  // connection threads and cuts what is still open). Accept errors are logged
  // ("Failed to accept incoming connection") and serving goes on, with a pause when the
  // process is out of file descriptors.
  Awaitable<Result<void>> serve();
  // Closes the listener; serve() then completes. Thread-safe.
  void stop();

  // Ends serving gracefully: closes the listener (as stop() does), at once ends the
  // connections that wait for a request of which nothing has arrived, and lets every other
  // connection finish the exchange in flight, whose answer then says "Connection: close"; a
  // connection ends after it. Tunnels passed through unread and WebSocket relays have no
  // exchange the proxy can see end, so they go on until they end or the bound. Completes
  // with true once no connection is left, or with false when `bound` passed first, after
  // closing the client sockets of the connections left. Their tasks end as those sockets
  // fail them, or are abandoned when the connection threads stop (see the destructor).
  Awaitable<bool> drain(std::chrono::milliseconds bound);

  // For programs that need nothing else on the loop: runs the accept loop on `threads` threads
  // of the io_context given to bind() until stop(), then stops it and the connection threads,
  // which cuts the connections still open. Blocks the calling thread.
  Result<void> run(unsigned threads = 1);

  // The number of connections currently being served.
  std::size_t active_connections() const;

  struct Impl;

 private:
  explicit ProxyServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Runs `io` on `threads` threads (0: one per processor), the calling thread among them, until
// io.stop() is called or it runs out of work; joins them, then stops the connection threads of
// every ProxyServer bound to `io`, which cuts the connections still open (tasks still waiting
// there are abandoned, never resumed).
void run_io_threads(boost::asio::io_context& io, unsigned threads);

// Raises the soft limit of open files to the hard limit (best effort).
void raise_open_file_limit();

}  // namespace qvn::proxy
