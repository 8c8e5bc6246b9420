// The proxy server: binding the listener, the accept loop that hands each connection to a
// connection loop, and stopping.
#include "qvnimbrel/proxy/server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "connect_front.hpp"
#include "host_port.hpp"
#include "qvnimbrel/base/log.hpp"
#include "server_impl.hpp"
#include "tls_contexts.hpp"

namespace qvn::proxy {

namespace {

using Impl = ProxyServer::Impl;

// Servers by the io_context of their accept loop, so that run_io_threads can stop their
// connection loops when that io_context stops.
std::mutex& servers_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::weak_ptr<Impl>>& servers() {
  static auto* list = new std::vector<std::weak_ptr<Impl>>();
  return *list;
}

void remember_server(const std::shared_ptr<Impl>& impl) {
  std::lock_guard lock(servers_mutex());
  auto& list = servers();
  list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }),
             list.end());
  list.push_back(impl);
}

bool is_descriptor_shortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

void log_connection_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kLog, "connection task failed", {{"error", ex.what()}});
  } catch (...) {
    log::error(kLog, "connection task failed");
  }
}

// Moves an accepted socket to the next connection loop and serves it there; the socket is
// closed when the loops are closed already.
void hand_to_loop(const std::shared_ptr<Impl>& impl, tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  bool handed = impl->loops.with_next([&](asio::io_context& loop, ConnectionLoops::Lease lease) {
    auto protocol = socket.local_endpoint(ignored).protocol();
    int fd = socket.release(ignored);
    if (ignored) return;
    tcp::socket moved(loop);
    moved.assign(protocol, fd, ignored);
    if (ignored) {
      ::close(fd);
      return;
    }
    // Registered before its task starts, so that a drain beginning now waits for it. The
    // lease ends with the connection's task (its completion handler).
    auto watch = impl->connections.watch(loop.get_executor());
    auto registered = std::make_unique<ConnectionRegistry::Registered>(impl->connections, watch);
    asio::co_spawn(
        loop, serve_connection(impl, std::move(moved), std::move(watch), std::move(registered)),
        [lease = std::move(lease)](std::exception_ptr e) { log_connection_failure(e); });
  });
  if (!handed) socket.close(ignored);
}

Awaitable<Result<void>> accept_loop(std::shared_ptr<Impl> impl) {
  for (;;) {
    if (impl->stopped.load()) co_return Result<void>();
    auto [ec, socket] = co_await impl->acceptor.async_accept(kTuple);
    if (!ec) ec = mark_close_on_exec(socket);
    if (ec == asio::error::operation_aborted || impl->stopped.load() || !impl->acceptor.is_open()) {
      co_return Result<void>();
    }
    if (ec) {
      log::error(kLog, "Failed to accept incoming connection", {{"error", error_text(ec)}});
      if (is_descriptor_shortage(ec)) {
        asio::steady_timer pause(impl->acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    hand_to_loop(impl, std::move(socket));
  }
}

// How long the drain waits for the loops to cut the connections left at its bound.
constexpr std::chrono::milliseconds kCutBound{500};

// Waits until no connection is left or `bound` passes. Runs on the acceptor's strand, where
// the wake-up from the last connection also runs, so that it cannot come between the look at
// `emptied` and the wait.
Awaitable<bool> drain_connections(std::shared_ptr<Impl> impl, std::chrono::milliseconds bound) {
  auto timer = std::make_shared<asio::steady_timer>(impl->acceptor.get_executor(), bound);
  auto emptied = std::make_shared<bool>(false);
  impl->connections.begin_drain([timer, emptied] {
    asio::post(timer->get_executor(), [timer, emptied] {
      *emptied = true;
      timer->cancel();
    });
  });
  if (!*emptied) co_await timer->async_wait(kTuple);
  // Those left are cut on their loops; the runtime stops only once every loop did, so that the
  // answers written as they are cut leave, within a short bound for a loop that stopped.
  timer->expires_after(kCutBound);
  auto all_cut = std::make_shared<bool>(false);
  const bool drained = impl->connections.finish_drain([timer, all_cut] {
    asio::post(timer->get_executor(), [timer, all_cut] {
      *all_cut = true;
      timer->cancel();
    });
  });
  if (!drained && !*all_cut) co_await timer->async_wait(kTuple);
  co_return drained;
}

// The listen address as an endpoint; a port of 0 asks for any free port.
Result<tcp::endpoint> listen_endpoint(const std::string& text) {
  std::string host;
  std::uint16_t port = 0;
  std::string_view listen = text;
  // split_authority refuses port 0, so a zero port is handled apart.
  bool zero_port = listen.ends_with(":0");
  if (zero_port) listen.remove_suffix(2);
  if (!split_authority(listen, 0, host, port) || (!zero_port && port == 0)) {
    return Error("invalid listen address: " + text);
  }
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Error("invalid listen address: " + text);
  return tcp::endpoint(address, port);
}

}  // namespace

Result<std::unique_ptr<ProxyServer>> ProxyServer::bind(asio::io_context& io, ProxyConfig config) {
  auto endpoint = listen_endpoint(config.listen);
  if (!endpoint) return endpoint.error();
  auto impl = std::make_shared<Impl>(io, std::move(config));
  if (auto tls = configure_tls_contexts(impl->server_tls, impl->client_tls); !tls) {
    return tls.error();
  }
  error_code ec;
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) ec = mark_close_on_exec(acceptor);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(os_error_text(ec.value()), ec.value());
  impl->local = acceptor.local_endpoint(ec);
  impl->loops.start(impl->config.connection_threads);
  remember_server(impl);
  return std::unique_ptr<ProxyServer>(new ProxyServer(std::move(impl)));
}

ProxyServer::ProxyServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProxyServer::~ProxyServer() {
  stop();
  impl_->loops.close();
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
  if (!impl || impl->stopped.exchange(true)) return;
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ignored;
    impl->acceptor.cancel(ignored);
    impl->acceptor.close(ignored);
  });
}

Awaitable<bool> ProxyServer::drain(std::chrono::milliseconds bound) {
  auto impl = impl_;
  stop();
  co_return co_await asio::co_spawn(impl->acceptor.get_executor(), drain_connections(impl, bound),
                                    asio::use_awaitable);
}

Result<void> ProxyServer::run(unsigned threads) {
  Result<void> outcome;
  asio::co_spawn(impl_->io, serve(), [this, &outcome](std::exception_ptr e, Result<void> r) {
    outcome = e ? Result<void>(Error("proxy serving loop failed")) : std::move(r);
    impl_->io.stop();
  });
  run_io_threads(impl_->io, threads);
  impl_->loops.close();
  return outcome;
}

std::size_t ProxyServer::active_connections() const {
  return impl_->active.load();
}

void run_io_threads(asio::io_context& io, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  // The io_context stopped: the connections of its servers end with it.
  std::vector<std::shared_ptr<Impl>> bound;
  {
    std::lock_guard lock(servers_mutex());
    for (auto& weak : servers()) {
      if (auto impl = weak.lock(); impl && &impl->io == &io) bound.push_back(std::move(impl));
    }
  }
  for (auto& impl : bound) impl->loops.close();
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace qvn::proxy
