#include "qvnimbrel/proxy/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using qvn::proxy::Awaitable;
using qvn::proxy::offload;

namespace {

Awaitable<int> add_one_on_pool(std::shared_ptr<int> shared, std::thread::id* work_thread) {
  // Owns a copy of `shared`: named before it is awaited (the g++ 12 rule).
  auto add_one = [shared, work_thread] {
    *work_thread = std::this_thread::get_id();
    return *shared + 1;
  };
  co_return co_await offload(add_one);
}

Awaitable<std::string> failure_text() {
  try {
    co_await offload([]() -> int { throw std::runtime_error("disk gone"); });
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

// `token` ends up in two places: the named lambda in this frame and the pool's copy of it.
Awaitable<void> wait_on_pool(std::atomic<bool>* release, std::shared_ptr<int> token,
                             std::shared_ptr<int> held, std::shared_ptr<bool> resumed) {
  EXPECT_TRUE(held);  // held by this frame while it is suspended
  auto wait = [release, token = std::move(token)] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  co_await offload(wait);
  *resumed = true;
}

}  // namespace

TEST(BlockingPool, DeliversTheResultFromAnotherThreadAndReleasesTheWork) {
  boost::asio::io_context io;
  auto shared = std::make_shared<int>(41);
  for (int round = 0; round < 50; ++round) {
    std::thread::id work_thread;
    auto result =
        boost::asio::co_spawn(io, add_one_on_pool(shared, &work_thread), boost::asio::use_future);
    io.restart();
    io.run();  // returns only once the coroutine is done: the pool keeps the loop busy
    EXPECT_EQ(result.get(), 42);
    EXPECT_NE(work_thread, std::this_thread::get_id());
  }
  // The pool drops its copy of the work just after queueing the resumption; on a loaded
  // machine its thread may be scheduled well after that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (shared.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(BlockingPool, CarriesTheExceptionIntoTheAwaitingCoroutine) {
  boost::asio::io_context io;
  auto text = boost::asio::co_spawn(io, failure_text(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(text.get(), "disk gone");
}

TEST(BlockingPool, WorkAbandonedAtShutdownNeverResumesItsCoroutine) {
  std::atomic<bool> release{false};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> token_seen = token;
  auto held = std::make_shared<int>(7);
  auto resumed = std::make_shared<bool>(false);
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, wait_on_pool(&release, std::move(token), held, resumed),
                          boost::asio::detached);
    io.run_one();  // the coroutine starts and hands its work to the pool
    io.stop();     // the loop ends while the work runs
    release.store(true);
    // The pool drops its copy of the work once the resumption is queued.
    while (token_seen.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(*resumed);
    EXPECT_GT(held.use_count(), 1);  // the suspended coroutine still holds it
  }
  // Destroying the stopped loop frees the suspended coroutine without running it.
  EXPECT_FALSE(*resumed);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(token_seen.use_count(), 0);
}
