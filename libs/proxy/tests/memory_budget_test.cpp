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

// Large waiters are served in the order they came, as soon as room is given back: one that
// would fit is not let past a larger one waiting ahead of it. (A budget of 16 MiB keeps 2 MiB
// that large takes never use; takes of at most 2 MiB are small.)
TEST(MemoryBudget, ServesWaitersInTurnWhenRoomIsGivenBack) {
  auto budget = std::make_shared<MemoryBudget>(16 * kMiB, 5000ms);
  ASSERT_EQ(budget->large_room(), 14 * kMiB);
  ASSERT_TRUE(budget->try_take(8 * kMiB));
  asio::io_context io;
  std::vector<Taken> log;
  asio::co_spawn(io, take_after(budget, 7 * kMiB, 0ms, "large", &log), asio::detached);
  asio::co_spawn(io, take_after(budget, 3 * kMiB, 20ms, "smaller", &log), asio::detached);
  asio::co_spawn(io, give_back_after(budget, 8 * kMiB, 300ms), asio::detached);
  io.run_for(200ms);
  EXPECT_TRUE(log.empty()) << log.front().name;
  EXPECT_EQ(budget->waiting(), 2u);
  EXPECT_FALSE(budget->try_take(3 * kMiB));  // not past those waiting either
  io.run_for(2s);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "large");
  EXPECT_EQ(log[1].name, "smaller");
  EXPECT_TRUE(log[0].granted && log[1].granted);
  EXPECT_LT(log[0].after, 1000ms);  // woken by the room given back, not by the wait's end
  EXPECT_EQ(budget->in_use(), 10 * kMiB);
  EXPECT_EQ(budget->waiting(), 0u);
}

// Small takes have a turn of their own and the reserve: with the large share held and a large
// take waiting, they are served at once, up to the reserve; past it they wait for small room
// only, and are served as small room comes back while the large one still waits.
TEST(MemoryBudget, SmallTakesNeverWaitBehindLargeRoom) {
  auto budget = std::make_shared<MemoryBudget>(16 * kMiB, 5000ms);
  ASSERT_EQ(budget->small_room(), 2 * kMiB);
  ASSERT_TRUE(budget->try_take(14 * kMiB));  // a staller's room: the whole large share
  EXPECT_FALSE(budget->try_take(3 * kMiB));  // large: it would pass the large share
  asio::io_context io;
  std::vector<Taken> log;
  asio::co_spawn(io, take_after(budget, 4 * kMiB, 0ms, "large", &log), asio::detached);
  asio::co_spawn(io, take_after(budget, 1 * kMiB, 10ms, "small 1", &log), asio::detached);
  asio::co_spawn(io, take_after(budget, 1 * kMiB, 20ms, "small 2", &log), asio::detached);
  asio::co_spawn(io, take_after(budget, 1 * kMiB, 30ms, "small 3", &log), asio::detached);
  io.run_for(200ms);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "small 1");
  EXPECT_EQ(log[1].name, "small 2");
  EXPECT_TRUE(log[0].granted && log[1].granted);
  EXPECT_EQ(budget->waiting(), 2u);  // the large one, and a small one past the reserve
  budget->give_back(1 * kMiB, true);
  io.run_for(200ms);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].name, "small 3");
  EXPECT_EQ(budget->waiting(), 1u);
  // The large room comes back: the large one is served.
  budget->give_back(14 * kMiB, false);
  io.run_for(200ms);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3].name, "large");
  EXPECT_TRUE(log[3].granted);
  EXPECT_EQ(budget->in_use(), 6 * kMiB);
}

// With no large take waiting, small ones may use free room of the large share; once one
// waits, new small ones keep to the reserve, so that the large one's room comes free.
TEST(MemoryBudget, SmallTakesBorrowLargeRoomOnlyWhileNoLargeOneWaits) {
  auto budget = std::make_shared<MemoryBudget>(16 * kMiB, 5000ms);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(budget->try_take(2 * kMiB)) << i;  // 14 MiB of small
  asio::io_context io;
  std::vector<Taken> log;
  asio::co_spawn(io, take_after(budget, 4 * kMiB, 0ms, "large", &log), asio::detached);
  io.run_for(50ms);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(budget->try_take(2 * kMiB));  // only the reserve now, and small ones hold it
  for (int i = 0; i < 5; ++i) budget->give_back(2 * kMiB, true);
  io.run_for(200ms);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].granted);
  EXPECT_EQ(budget->in_use(), 8 * kMiB);
}

// A waiter whose wait runs out takes nothing and leaves the queue, and those behind it that
// fit are served at once; a request larger than the large share never waits for it.
TEST(MemoryBudget, AWaitThatRunsOutTakesNothingAndLetsTheNextGo) {
  auto budget = std::make_shared<MemoryBudget>(16 * kMiB, 200ms);
  ASSERT_TRUE(budget->try_take(8 * kMiB));
  asio::io_context io;
  std::vector<Taken> log;
  asio::co_spawn(io, take_after(budget, 7 * kMiB, 0ms, "large", &log), asio::detached);
  asio::co_spawn(io, take_after(budget, 3 * kMiB, 50ms, "smaller", &log), asio::detached);
  asio::co_spawn(io, take_after(budget, 15 * kMiB, 0ms, "past the large share", &log),
                 asio::detached);
  io.run_for(1s);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].name, "past the large share");
  EXPECT_FALSE(log[0].granted);
  EXPECT_EQ(log[1].name, "large");
  EXPECT_FALSE(log[1].granted);
  EXPECT_GE(log[1].after, 200ms);
  EXPECT_EQ(log[2].name, "smaller");
  // A wait that ran out would take nothing: granted, it was served as the large one left.
  EXPECT_TRUE(log[2].granted);
  EXPECT_EQ(budget->in_use(), 11 * kMiB);
}

// A waiter whose loop drops it (the loop ends without resuming it) leaves no place in the
// queue and keeps no room.
TEST(MemoryBudget, AWaiterDroppedByItsLoopLeavesNothingBehind) {
  auto budget = std::make_shared<MemoryBudget>(16 * kMiB, 5000ms);
  ASSERT_TRUE(budget->try_take(8 * kMiB));
  std::vector<Taken> log;
  {
    asio::io_context io;
    asio::co_spawn(io, take_after(budget, 7 * kMiB, 0ms, "dropped", &log), asio::detached);
    io.run_for(50ms);
    EXPECT_EQ(budget->waiting(), 1u);
  }
  EXPECT_EQ(budget->waiting(), 0u);
  {
    // Granted while its loop no longer runs: the room comes back when the loop goes.
    asio::io_context io;
    asio::co_spawn(io, take_after(budget, 7 * kMiB, 0ms, "granted, then dropped", &log),
                   asio::detached);
    io.run_for(50ms);
    budget->give_back(8 * kMiB);
    EXPECT_EQ(budget->in_use(), 7 * kMiB);
  }
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// A share counts nothing up to the free bytes, at most the large share beyond them, and gives
// back what it holds past what it still needs.
TEST(BudgetShare, CountsPastTheFreeBytesAndTrimsToWhatItNeeds) {
  auto budget = std::make_shared<MemoryBudget>(16 * kMiB, 0ms);
  BudgetShare share(budget);
  EXPECT_EQ(share.need({3 * kMiB, true}), 3 * kMiB);  // the body alone unless said otherwise
  share.set_need([](qvn::proxy::BodyLength body) { return 2 * body.most; });
  EXPECT_EQ(share.need({3 * kMiB, true}), 6 * kMiB);
  EXPECT_TRUE(share.try_cover(BudgetShare::kFreeBytes));
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(share.try_cover(6 * kMiB));
  EXPECT_EQ(budget->in_use(), 6 * kMiB);
  EXPECT_TRUE(share.try_cover(4 * kMiB));  // within what it holds
  share.trim(3 * kMiB);
  EXPECT_EQ(share.held(), 3 * kMiB);
  EXPECT_EQ(budget->in_use(), 3 * kMiB);
  EXPECT_TRUE(share.try_cover(64 * kMiB));  // more than the large share: all of it, alone
  EXPECT_EQ(budget->in_use(), 14 * kMiB);
  share.trim(BudgetShare::kFreeBytes);
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(share.try_cover(3 * kMiB));
  share.release();
  EXPECT_EQ(budget->in_use(), 0u);
}

// A share that holds room never waits for more: two requests that each held some and waited
// for the rest would wait for each other until both were refused. It is given more at once or
// not at all, while one that holds nothing waits its turn.
TEST(BudgetShare, NeverWaitsWhileItHoldsRoom) {
  auto budget = std::make_shared<MemoryBudget>(16 * kMiB, 5000ms);
  asio::io_context io;
  BudgetShare first(budget);
  BudgetShare second(budget);
  std::vector<std::string> log;
  auto cover = [&log](BudgetShare& share, std::size_t total, std::string name) -> Awaitable<void> {
    const bool granted = co_await share.cover(total);
    log.push_back(name + (granted ? " granted" : " refused"));
  };
  asio::co_spawn(io, cover(first, 8 * kMiB, "first"), asio::detached);
  asio::co_spawn(io, cover(second, 5 * kMiB, "second"), asio::detached);
  io.run_for(50ms);
  ASSERT_EQ(log.size(), 2u);
  // Each now needs more than is left: the answer comes at once, with no wait.
  io.restart();
  asio::co_spawn(io, cover(first, 10 * kMiB, "first, more"), asio::detached);
  asio::co_spawn(io, cover(second, 7 * kMiB, "second, more"), asio::detached);
  io.run_for(50ms);
  EXPECT_EQ(log, (std::vector<std::string>{"first granted", "second granted", "first, more refused",
                                           "second, more refused"}));
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_EQ(budget->in_use(), 13 * kMiB);
  // What fits is still given at once.
  io.restart();
  asio::co_spawn(io, cover(second, 6 * kMiB, "second, a little more"), asio::detached);
  io.run_for(50ms);
  EXPECT_EQ(log.back(), "second, a little more granted");
}
