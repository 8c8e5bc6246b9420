// One budget of memory for request bodies across every connection: the bodies the core reads,
// what decoding makes of them and what inspection needs beside them draw from it as they grow
// and give it back when the request ends. A body that would take the budget past its size
// waits for its turn, at most `wait()`, and is then refused (the hook answers 503): it is
// never let through unread for want of memory.
#pragma once

#include <chrono>
#include <cstddef>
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

  // Takes `bytes` when they fit now.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);

 private:
  const std::size_t size_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
};

// A quarter of the machine's physical memory, at least 512 MiB.
std::size_t default_body_budget();

// The part of a budget that one request holds: grows as its buffers grow, is given back
// whole when the share ends. Without a budget every growth is granted. Buffers up to
// kFreeBytes in all draw nothing, so that small prompts never touch the budget.
class BudgetShare {
 public:
  using Clock = MemoryBudget::Clock;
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

  // Makes the share cover `total` bytes (it never shrinks): at once, or false.
  bool try_cover(std::size_t total);
  // The same, waiting at most the budget's wait without holding the coroutine's thread.
  Awaitable<bool> cover(std::size_t total);
  // Gives back everything held.
  void release();

 private:
  std::size_t wanted(std::size_t total) const;

  std::shared_ptr<MemoryBudget> budget_;
  std::size_t held_ = 0;
};

}  // namespace qvn::proxy
