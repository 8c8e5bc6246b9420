#include "qvnimbrel/proxy/memory_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qvn::proxy::Awaitable;
using qvn::proxy::BudgetShare;
using qvn::proxy::MemoryBudget;

constexpr std::size_t kMiB = 1 << 20;

struct Taken {
  std::string name;
  bool granted = false;
  std::chrono::steady_clock::duration after{};
};

// Takes `bytes` after `delay` and notes when it got them (or gave up).
Awaitable<void> take_after(std::shared_ptr<MemoryBudget> budget, std::size_t bytes,
                           std::chrono::milliseconds delay, std::string name,
                           std::vector<Taken>* log) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor, delay);
  co_await pause.async_wait(asio::use_awaitable);
  const bool granted = co_await budget->take(bytes);
  log->push_back({name, granted, std::chrono::steady_clock::now() - start});
}

Awaitable<void> give_back_after(std::shared_ptr<MemoryBudget> budget, std::size_t bytes,
                                std::chrono::milliseconds delay) {
  asio::steady_timer pause(co_await asio::this_coro::executor, delay);
  co_await pause.async_wait(asio::use_awaitable);
  budget->give_back(bytes);
}

}  // namespace

// Waiters are served in the order they came, as soon as room is given back: a small request
// that would fit is not let past a large one waiting ahead of it.
TEST(MemoryBudget, ServesWaitersInTurnWhenRoomIsGivenBack) {
  auto budget = std::make_shared<MemoryBudget>(10 * kMiB, 5000ms);
  ASSERT_TRUE(budget->try_take(8 * kMiB));
  asio::io_context io;
  std::vector<Taken> log;
  asio::co_spawn(io, take_after(budget, 6 * kMiB, 0ms, "large", &log), asio::detached);
  asio::co_spawn(io, take_after(budget, 1 * kMiB, 20ms, "small", &log), asio::detached);
  asio::co_spawn(io, give_back_after(budget, 8 * kMiB, 300ms), asio::detached);
  io.run_for(200ms);
  EXPECT_TRUE(log.empty()) << log.front().name;
  EXPECT_EQ(budget->waiting(), 2u);
  EXPECT_FALSE(budget->try_take(1 * kMiB));  // not past those waiting either
  io.run_for(2s);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "large");
  EXPECT_EQ(log[1].name, "small");
  EXPECT_TRUE(log[0].granted && log[1].granted);
  EXPECT_LT(log[0].after, 1000ms);  // woken by the room given back, not by the wait's end
  EXPECT_EQ(budget->in_use(), 7 * kMiB);
  EXPECT_EQ(budget->waiting(), 0u);
}

// A waiter whose wait runs out takes nothing and leaves the queue, and those behind it that
// fit are served at once; a request larger than the whole budget never waits for it.
TEST(MemoryBudget, AWaitThatRunsOutTakesNothingAndLetsTheNextGo) {
  auto budget = std::make_shared<MemoryBudget>(10 * kMiB, 200ms);
  ASSERT_TRUE(budget->try_take(8 * kMiB));
  asio::io_context io;
  std::vector<Taken> log;
  asio::co_spawn(io, take_after(budget, 6 * kMiB, 0ms, "large", &log), asio::detached);
  asio::co_spawn(io, take_after(budget, 1 * kMiB, 50ms, "small", &log), asio::detached);
  asio::co_spawn(io, take_after(budget, 11 * kMiB, 0ms, "past the budget", &log), asio::detached);
  io.run_for(1s);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].name, "past the budget");
  EXPECT_FALSE(log[0].granted);
  EXPECT_EQ(log[1].name, "large");
  EXPECT_FALSE(log[1].granted);
  EXPECT_GE(log[1].after, 200ms);
  EXPECT_EQ(log[2].name, "small");
  // A wait that ran out would take nothing: granted, it was served as the large one left.
  EXPECT_TRUE(log[2].granted);
  EXPECT_EQ(budget->in_use(), 9 * kMiB);
}

// A waiter whose loop drops it (the loop ends without resuming it) leaves no place in the
// queue and keeps no room.
TEST(MemoryBudget, AWaiterDroppedByItsLoopLeavesNothingBehind) {
  auto budget = std::make_shared<MemoryBudget>(10 * kMiB, 5000ms);
  ASSERT_TRUE(budget->try_take(8 * kMiB));
  std::vector<Taken> log;
  {
    asio::io_context io;
    asio::co_spawn(io, take_after(budget, 6 * kMiB, 0ms, "dropped", &log), asio::detached);
    io.run_for(50ms);
    EXPECT_EQ(budget->waiting(), 1u);
  }
  EXPECT_EQ(budget->waiting(), 0u);
  {
    // Granted while its loop no longer runs: the room comes back when the loop goes.
    asio::io_context io;
    asio::co_spawn(io, take_after(budget, 6 * kMiB, 0ms, "granted, then dropped", &log),
                   asio::detached);
    io.run_for(50ms);
    budget->give_back(8 * kMiB);
    EXPECT_EQ(budget->in_use(), 6 * kMiB);
  }
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// A share counts nothing up to the free bytes, at most the whole budget beyond them, and
// gives back what it holds past what it still needs.
TEST(BudgetShare, CountsPastTheFreeBytesAndTrimsToWhatItNeeds) {
  auto budget = std::make_shared<MemoryBudget>(10 * kMiB, 0ms);
  BudgetShare share(budget);
  EXPECT_EQ(share.need(3 * kMiB), 3 * kMiB);  // the body alone unless said otherwise
  share.set_need([](std::size_t body) { return 2 * body; });
  EXPECT_EQ(share.need(3 * kMiB), 6 * kMiB);
  EXPECT_TRUE(share.try_cover(BudgetShare::kFreeBytes));
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(share.try_cover(6 * kMiB));
  EXPECT_EQ(budget->in_use(), 6 * kMiB);
  EXPECT_TRUE(share.try_cover(4 * kMiB));  // within what it holds
  share.trim(2 * kMiB);
  EXPECT_EQ(share.held(), 2 * kMiB);
  EXPECT_EQ(budget->in_use(), 2 * kMiB);
  EXPECT_TRUE(share.try_cover(64 * kMiB));  // more than the whole budget: all of it, alone
  EXPECT_EQ(budget->in_use(), 10 * kMiB);
  share.trim(BudgetShare::kFreeBytes);
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(share.try_cover(3 * kMiB));
  share.release();
  EXPECT_EQ(budget->in_use(), 0u);
}
