// The proxy engine serving on its own thread of a test, to be drained by the test. Its
// connections go on after a drain until the proxy is destroyed, so that what happens after
// the drain's bound can be seen.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "qvnimbrel/proxy/server.hpp"

namespace qvn::testing {

class DrainedProxy {
 public:
  explicit DrainedProxy(proxy::ProxyConfig config) {
    config.listen = "127.0.0.1:0";
    config.connection_threads = 1;
    auto bound = proxy::ProxyServer::bind(io_, std::move(config));
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
    server_ = std::move(*bound);
    boost::asio::co_spawn(io_, server_->serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DrainedProxy() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  DrainedProxy(const DrainedProxy&) = delete;
  DrainedProxy& operator=(const DrainedProxy&) = delete;

  std::uint16_t port() const { return server_->local_port(); }
  std::size_t connections() const { return server_->active_connections(); }
  // Starts the drain; its outcome comes with get().
  std::future<bool> drain(std::chrono::milliseconds bound) {
    auto done = std::make_shared<std::promise<bool>>();
    auto outcome = done->get_future();
    boost::asio::co_spawn(io_, server_->drain(bound), [done](std::exception_ptr e, bool drained) {
      done->set_value(!e && drained);
    });
    return outcome;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::unique_ptr<proxy::ProxyServer> server_;
  std::thread thread_;
};

}  // namespace qvn::testing
