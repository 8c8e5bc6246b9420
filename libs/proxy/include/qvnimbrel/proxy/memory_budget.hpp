// One budget of memory for request bodies across every connection: the bodies the core reads,
// what decoding makes of them and what inspection needs beside them draw from it, and give it
// back when the request ends. A request that would take the budget past its size queues for
// its turn, first come first served, and is woken when room is given back; after `wait()` it
// is refused (the hook answers 503): it is never let through unread for want of memory.
//
// Small takes (at most `small_room()`) have a turn of their own and a share of the budget,
// `reserve()`, that large ones never take: a small prompt waits only for other small ones,
// never behind a large body's room or a large one waiting ahead of it. While no large take
// waits, small ones may also use room of the large share.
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

  // The most a small take is.
  static constexpr std::size_t kSmallRoom = std::size_t(2) << 20;

  std::size_t size() const { return size_; }
  std::chrono::milliseconds wait() const { return wait_; }
  // The share large takes never use: an eighth of the budget.
  std::size_t reserve() const { return reserve_; }
  // The most that large takes hold together.
  std::size_t large_room() const { return size_ - reserve_; }
  // The most a small take is: kSmallRoom, at most the reserve.
  std::size_t small_room() const { return small_room_; }
  bool is_small(std::size_t bytes) const { return bytes <= small_room_; }
  std::size_t in_use() const;
  // How many requests wait for room.
  std::size_t waiting() const;

  // Takes `bytes` when they fit now and no one waits ahead in their turn. A take is small or
  // large by its size unless said otherwise.
  bool try_take(std::size_t bytes, bool small);
  bool try_take(std::size_t bytes) { return try_take(bytes, is_small(bytes)); }
  // Takes `bytes` in their turn, waiting at most `wait()` without holding the coroutine's
  // thread: false when the wait ran out (nothing is taken then), and at once for a large take
  // past `large_room()`, which would never fit.
  Awaitable<bool> take(std::size_t bytes, bool small);
  Awaitable<bool> take(std::size_t bytes) { return take(bytes, is_small(bytes)); }
  // Gives back `bytes` of small or large takes and wakes the waiters that now fit.
  void give_back(std::size_t bytes, bool small);
  void give_back(std::size_t bytes) { give_back(bytes, is_small(bytes)); }

  struct Waiter;

 private:
  using Queue = std::deque<std::shared_ptr<Waiter>>;
  friend class QueuedTake;
  bool fits(std::size_t bytes, bool small) const;  // with mutex_ held
  void grant(std::size_t bytes, bool small);       // with mutex_ held
  void serve_queues();                             // with mutex_ held
  // Leaves the queue; true when the waiter was given its room before it left.
  bool leave(const std::shared_ptr<Waiter>& waiter);

  const std::size_t size_;
  const std::chrono::milliseconds wait_;
  const std::size_t reserve_;
  const std::size_t small_room_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t large_used_ = 0;
  Queue small_queue_;
  Queue large_queue_;
};

// A quarter of the machine's physical memory, at least 512 MiB.
std::size_t default_body_budget();

// What the core knows of a body's length when it takes the body's room: at most `most` bytes
// (its declared length, at most one piece past the inspection limit, or that when none is
// declared), and `known` when a body that ends short of `most` is a read that failed (a
// declared length, or a body read to its end); a chunked body that has not ended may still
// end anywhere short of `most`.
struct BodyLength {
  std::size_t most = 0;
  bool known = false;
};

// The part of a budget that one request holds, given back whole when the share ends. Without
// a budget every request is granted. Totals up to kFreeBytes draw nothing, so that the
// smallest prompts never touch the budget.
//
// A share that holds counted room never waits for more (two such requests could each wait
// for the other's): it is given more at once or not at all. So a request takes, in one step,
// the most it will hold until its verdict, and gives back what it turned out not to need.
// `need` says that most for what is known of the body; the hook sets it before it reads the
// body, and the core's reading of the body takes it as soon as the body passes the free
// bytes.
class BudgetShare {
 public:
  using Clock = MemoryBudget::Clock;
  // The most memory a request holds at once until its verdict, its body included.
  using Need = std::function<std::size_t(BodyLength body)>;
  static constexpr std::size_t kFreeBytes = 256 * 1024;

  BudgetShare() = default;
  explicit BudgetShare(std::shared_ptr<MemoryBudget> budget);
  ~BudgetShare();
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  std::size_t held() const { return held_small_ + held_large_; }
  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }

  // The request's need; the body alone unless the hook says more.
  void set_need(Need need) { need_ = std::move(need); }
  std::size_t need(BodyLength body) const { return need_ ? need_(body) : body.most; }

  // Makes the share cover `total` bytes: at once, or false.
  bool try_cover(std::size_t total);
  // The same, waiting at most the budget's wait in its turn when the share holds nothing
  // counted yet; a share that holds some is given the rest at once or not at all.
  Awaitable<bool> cover(std::size_t total);
  // Gives back what the share holds beyond `total`.
  void trim(std::size_t total);
  // Gives back everything held.
  void release();

 private:
  // What the budget counts of `total`: nothing up to the free bytes; a large total at most
  // the large share, so that one larger than it gets all of it and runs alone.
  std::size_t counted(std::size_t total) const;
  void add(std::size_t bytes);

  std::shared_ptr<MemoryBudget> budget_;
  std::size_t held_small_ = 0;
  std::size_t held_large_ = 0;
  Need need_;
};

}  // namespace qvn::proxy
