// One budget of memory for request bodies across every connection: the bodies the core reads,
// what decoding makes of them and what inspection needs beside them draw from it, and give it
// back when the request ends. A request that would take the budget past its size queues for
// its turn, first come first served, and is woken when room is given back; after `wait()` it
// is refused (the hook answers 503): it is never let through unread for want of memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "qvnimbrel/proxy/awaitable.hpp"

namespace qvn::proxy {

class MemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  MemoryBudget(std::size_t bytes, std::chrono::milliseconds wait);

  std::size_t size() const { return size_; }
  std::chrono::milliseconds wait() const { return wait_; }
  std::size_t in_use() const;
  // How many requests wait for room.
  std::size_t waiting() const;

  // Takes `bytes` when they fit now and no one waits ahead.
  bool try_take(std::size_t bytes);
  // Takes `bytes` in its turn, waiting at most `wait()` without holding the coroutine's
  // thread: false when the wait ran out (nothing is taken then).
  Awaitable<bool> take(std::size_t bytes);
  // Gives `bytes` back and wakes the waiters at the head of the queue that now fit.
  void give_back(std::size_t bytes);

  struct Waiter;

 private:
  friend class QueuedTake;
  void serve_queue();  // with mutex_ held
  // Leaves the queue; true when the waiter was given its room before it left.
  bool leave(const std::shared_ptr<Waiter>& waiter);

  const std::size_t size_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A quarter of the machine's physical memory, at least 512 MiB.
std::size_t default_body_budget();

// The part of a budget that one request holds, given back whole when the share ends. Without
// a budget every request is granted. Totals up to kFreeBytes draw nothing, so that small
// prompts never touch the budget.
//
// A request never waits for more while it holds counted room (two such requests could each
// wait for the other's): it takes, in one step, the most it will hold at once, and gives back
// what it turned out not to need. `need` says that most for a body of a given size; the
// hook sets it before it reads the body, and the core's reading of the body takes it as soon
// as the body passes the free bytes.
class BudgetShare {
 public:
  using Clock = MemoryBudget::Clock;
  // The most memory a request holds at once, its body included, for a body of that many
  // bytes.
  using Need = std::function<std::size_t(std::size_t body_bytes)>;
  static constexpr std::size_t kFreeBytes = 256 * 1024;

  BudgetShare() = default;
  explicit BudgetShare(std::shared_ptr<MemoryBudget> budget);
  ~BudgetShare();
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  std::size_t held() const { return held_; }
  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }

  // The request's need; the body alone unless the hook says more.
  void set_need(Need need) { need_ = std::move(need); }
  std::size_t need(std::size_t body_bytes) const { return need_ ? need_(body_bytes) : body_bytes; }

  // Makes the share cover `total` bytes: at once, or false.
  bool try_cover(std::size_t total);
  // The same, in the budget's queue, waiting at most the budget's wait.
  Awaitable<bool> cover(std::size_t total);
  // Gives back what the share holds beyond `total`.
  void trim(std::size_t total);
  // Gives back everything held.
  void release();

 private:
  std::size_t wanted(std::size_t total) const;
  std::size_t counted(std::size_t total) const;

  std::shared_ptr<MemoryBudget> budget_;
  std::size_t held_ = 0;
  Need need_;
};

}  // namespace qvn::proxy
