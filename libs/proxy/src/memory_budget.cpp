#include "qvnimbrel/proxy/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace qvn::proxy {

namespace asio = boost::asio;

// One request in the queue. Its timer lives on the request's own loop and is touched only
// there: the thread that gives room back marks it granted under the budget's lock and posts
// the wake-up to that loop.
struct MemoryBudget::Waiter {
  Waiter(std::size_t wanted, bool small, const asio::any_io_executor& loop)
      : bytes(wanted), small(small), loop(loop), timer(loop) {}
  const std::size_t bytes;
  const bool small;
  bool granted = false;  // under the budget's lock
  asio::any_io_executor loop;
  asio::steady_timer timer;
};

// A request's place in the queue while its coroutine waits. Should the coroutine never
// resume (its loop stopped and dropped it), the place is left and room already granted to it
// is given back.
class QueuedTake {
 public:
  QueuedTake(MemoryBudget& budget, std::shared_ptr<MemoryBudget::Waiter> waiter)
      : budget_(budget), waiter_(std::move(waiter)) {}
  ~QueuedTake() {
    if (!ended_ && budget_.leave(waiter_)) budget_.give_back(waiter_->bytes, waiter_->small);
  }
  QueuedTake(const QueuedTake&) = delete;
  QueuedTake& operator=(const QueuedTake&) = delete;

  // Whether the room was granted; the waiter is out of the queue either way.
  bool end() {
    ended_ = true;
    return budget_.leave(waiter_);
  }

 private:
  MemoryBudget& budget_;
  std::shared_ptr<MemoryBudget::Waiter> waiter_;
  bool ended_ = false;
};

MemoryBudget::MemoryBudget(std::size_t bytes, std::chrono::milliseconds wait)
    : size_(bytes),
      wait_(wait),
      reserve_(bytes / 8),
      small_room_(std::min(kSmallRoom, bytes / 8)) {}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return small_queue_.size() + large_queue_.size();
}

// Large takes stay within the large share. Small ones may use any free room, but while a
// large one waits only the reserve, so that the large one's room comes free as the small ones
// in flight end.
bool MemoryBudget::fits(std::size_t bytes, bool small) const {
  if (bytes > size_ - used_) return false;
  if (!small) return bytes <= large_room() - std::min(large_used_, large_room());
  const std::size_t small_used = used_ - large_used_;
  return large_queue_.empty() || small_used + bytes <= reserve_;
}

void MemoryBudget::grant(std::size_t bytes, bool small) {
  used_ += bytes;
  if (!small) large_used_ += bytes;
}

bool MemoryBudget::try_take(std::size_t bytes, bool small) {
  std::lock_guard lock(mutex_);
  const Queue& queue = small ? small_queue_ : large_queue_;
  if (!queue.empty() || !fits(bytes, small)) return false;
  grant(bytes, small);
  return true;
}

Awaitable<bool> MemoryBudget::take(std::size_t bytes, bool small) {
  if (bytes > (small ? size_ : large_room())) co_return false;  // it would never fit
  auto waiter = std::make_shared<Waiter>(bytes, small, co_await asio::this_coro::executor);
  waiter->timer.expires_after(wait_);
  {
    std::lock_guard lock(mutex_);
    Queue& queue = small ? small_queue_ : large_queue_;
    if (queue.empty() && fits(bytes, small)) {
      grant(bytes, small);
      co_return true;
    }
    queue.push_back(waiter);
  }
  QueuedTake turn(*this, waiter);
  boost::system::error_code ignored;  // cancelled when granted, expired when not
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return turn.end();
}

void MemoryBudget::give_back(std::size_t bytes, bool small) {
  std::lock_guard lock(mutex_);
  used_ -= std::min(bytes, used_);
  if (!small) large_used_ -= std::min(bytes, large_used_);
  serve_queues();
}

void MemoryBudget::serve_queues() {
  // Strictly in turn within each queue: a large request at the head is not overtaken by
  // smaller ones of its kind behind it. The large head goes first, as small ones give way to
  // it outside the reserve.
  auto serve = [this](Queue& queue) {
    while (!queue.empty() && fits(queue.front()->bytes, queue.front()->small)) {
      std::shared_ptr<Waiter> waiter = std::move(queue.front());
      queue.pop_front();
      grant(waiter->bytes, waiter->small);
      waiter->granted = true;
      asio::post(waiter->loop, [waiter] { waiter->timer.cancel(); });
    }
  };
  serve(large_queue_);
  serve(small_queue_);
}

bool MemoryBudget::leave(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->granted) return true;
  Queue& queue = waiter->small ? small_queue_ : large_queue_;
  auto at = std::find(queue.begin(), queue.end(), waiter);
  if (at != queue.end()) {
    queue.erase(at);
    // The one that gave up may have held back others behind it (or, large, small ones
    // outside the reserve).
    serve_queues();
  }
  return false;
}

std::size_t default_body_budget() {
  constexpr std::size_t kFloor = std::size_t(512) << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kFloor;
  return std::max(kFloor, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 4);
}

BudgetShare::BudgetShare(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}

BudgetShare::~BudgetShare() {
  release();
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(std::move(other.budget_)),
      held_small_(std::exchange(other.held_small_, 0)),
      held_large_(std::exchange(other.held_large_, 0)),
      need_(std::move(other.need_)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    held_small_ = std::exchange(other.held_small_, 0);
    held_large_ = std::exchange(other.held_large_, 0);
    need_ = std::move(other.need_);
  }
  return *this;
}

std::size_t BudgetShare::counted(std::size_t total) const {
  if (!budget_ || total <= kFreeBytes) return 0;
  if (budget_->is_small(total)) return total;
  // A request that needs more than the large share gets all of it and runs alone among the
  // large ones; small ones still go beside it in the reserve.
  return std::min(total, budget_->large_room());
}

void BudgetShare::add(std::size_t bytes) {
  (budget_->is_small(held() + bytes) ? held_small_ : held_large_) += bytes;
}

bool BudgetShare::try_cover(std::size_t total) {
  const std::size_t count = counted(total);
  if (count <= held()) return true;
  const std::size_t more = count - held();
  if (!budget_->try_take(more, budget_->is_small(count))) return false;
  add(more);
  return true;
}

Awaitable<bool> BudgetShare::cover(std::size_t total) {
  const std::size_t count = counted(total);
  if (count <= held()) co_return true;
  // Never wait while holding room: that is how two requests come to wait for each other.
  if (held() > 0) co_return try_cover(total);
  if (!co_await budget_->take(count, budget_->is_small(count))) co_return false;
  add(count);
  co_return true;
}

void BudgetShare::trim(std::size_t total) {
  const std::size_t keep = counted(total);
  if (held() <= keep) return;
  std::size_t drop = held() - keep;
  const std::size_t large = std::min(drop, held_large_);
  if (large > 0) budget_->give_back(large, false);
  held_large_ -= large;
  drop -= large;
  if (drop > 0) budget_->give_back(drop, true);
  held_small_ -= drop;
}

void BudgetShare::release() {
  if (budget_ && held_large_ > 0) budget_->give_back(held_large_, false);
  if (budget_ && held_small_ > 0) budget_->give_back(held_small_, true);
  held_small_ = 0;
  held_large_ = 0;
}

}  // namespace qvn::proxy
