#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <stdexcept>
#include <thread>

#include "qvnimbrel/proxy/blocking_pool.hpp"

using qvn::proxy::Awaitable;

namespace {

Awaitable<int> sum_on_pool(std::shared_ptr<int> shared) {
  std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id work_thread;
  // Lambdas are named before they are awaited (see blocking()).
  auto add_one = [&, shared] {
    work_thread = std::this_thread::get_id();
    return *shared + 1;
  };
  int value = co_await qvn::proxy::blocking(add_one);
  EXPECT_NE(work_thread, loop_thread);
  bool threw = false;
  try {
    auto fail = []() -> int { throw std::runtime_error("boom"); };
    co_await qvn::proxy::blocking(fail);
  } catch (const std::runtime_error&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
  std::function<void()> throws = [] { throw 7; };
  co_await qvn::proxy::run_blocking(std::move(throws));  // logged, not rethrown
  co_return value;
}

}  // namespace

TEST(BlockingPool, RunsOffTheLoopAndKeepsCapturesAlive) {
  boost::asio::io_context io;
  auto shared = std::make_shared<int>(41);
  for (int round = 0; round < 50; ++round) {
    auto result = boost::asio::co_spawn(io, sum_on_pool(shared), boost::asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(result.get(), 42);
  }
  EXPECT_EQ(shared.use_count(), 1);
}
