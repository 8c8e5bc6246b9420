// The state a proxy server's connections share.
#pragma once

#include <atomic>
#include <cstddef>

#include "connection_loops.hpp"
#include "drain.hpp"
#include "qvnimbrel/proxy/server.hpp"
#include "stream_io.hpp"

namespace qvn::proxy {

struct ProxyServer::Impl {
  Impl(asio::io_context& io_context, ProxyConfig cfg)
      : io(io_context),
        config(std::move(cfg)),
        acceptor(asio::make_strand(io_context)),
        server_tls(ssl::context::tls_server),
        client_tls(ssl::context::tls_client) {}

  asio::io_context& io;  // runs the accept loop
  ProxyConfig config;
  tcp::acceptor acceptor;
  tcp::endpoint local;
  ssl::context server_tls;  // towards clients, with leaves from the authority
  ssl::context client_tls;  // towards upstreams, verifying them
  std::atomic<std::size_t> active{0};
  std::atomic<bool> stopped{false};
  ConnectionLoops loops;
  ConnectionRegistry connections;
};

// Counts a connection as active while it lives.
struct ActiveGuard {
  explicit ActiveGuard(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1); }
  ~ActiveGuard() { count.fetch_sub(1); }
  std::atomic<std::size_t>& count;
};

}  // namespace qvn::proxy
