#include "qvnimbrel/proxy/blocking_pool.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "qvnimbrel/base/log.hpp"

namespace qvn::proxy {

namespace {

constexpr std::string_view kLog = "qvnimbrel::proxy";

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

// A named coroutine rather than a capturing lambda: g++ 12 destroys the captures of a
// coroutine lambda handed to co_spawn twice. Parameters live in the coroutine frame.
Awaitable<void> run_caught(std::function<void()> work) {
  try {
    work();
  } catch (const std::exception& e) {
    log::error(kLog, "blocking task failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kLog, "blocking task failed");
  }
  co_return;
}

}  // namespace

Awaitable<void> run_blocking(std::function<void()> work) {
  Awaitable<void> task = run_caught(std::move(work));
  co_await boost::asio::co_spawn(blocking_pool(), std::move(task), boost::asio::use_awaitable);
}

}  // namespace qvn::proxy
