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
  Waiter(std::size_t wanted, const asio::any_io_executor& loop)
      : bytes(wanted), loop(loop), timer(loop) {}
  const std::size_t bytes;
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
    if (!ended_ && budget_.leave(waiter_)) budget_.give_back(waiter_->bytes);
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
    : size_(bytes), wait_(wait) {}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool MemoryBudget::try_take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || bytes > size_ - used_) return false;
  used_ += bytes;
  return true;
}

Awaitable<bool> MemoryBudget::take(std::size_t bytes) {
  if (bytes > size_) co_return false;  // it would never fit
  auto waiter = std::make_shared<Waiter>(bytes, co_await asio::this_coro::executor);
  waiter->timer.expires_after(wait_);
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && bytes <= size_ - used_) {
      used_ += bytes;
      co_return true;
    }
    queue_.push_back(waiter);
  }
  QueuedTake turn(*this, waiter);
  boost::system::error_code ignored;  // cancelled when granted, expired when not
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return turn.end();
}

void MemoryBudget::give_back(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= std::min(bytes, used_);
  serve_queue();
}

void MemoryBudget::serve_queue() {
  // Strictly in turn: a large request at the head is not overtaken by smaller ones behind it.
  while (!queue_.empty() && queue_.front()->bytes <= size_ - used_) {
    std::shared_ptr<Waiter> waiter = std::move(queue_.front());
    queue_.pop_front();
    used_ += waiter->bytes;
    waiter->granted = true;
    asio::post(waiter->loop, [waiter] { waiter->timer.cancel(); });
  }
}

bool MemoryBudget::leave(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->granted) return true;
  auto at = std::find(queue_.begin(), queue_.end(), waiter);
  if (at != queue_.end()) {
    queue_.erase(at);
    // The one that gave up may have held back smaller ones behind it.
    serve_queue();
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
      held_(std::exchange(other.held_, 0)),
      need_(std::move(other.need_)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
    need_ = std::move(other.need_);
  }
  return *this;
}

std::size_t BudgetShare::counted(std::size_t total) const {
  if (!budget_ || total <= kFreeBytes) return 0;
  // A request that needs more than the whole budget gets all of it and runs alone.
  return std::min(total, budget_->size());
}

std::size_t BudgetShare::wanted(std::size_t total) const {
  const std::size_t count = counted(total);
  return count > held_ ? count - held_ : 0;
}

bool BudgetShare::try_cover(std::size_t total) {
  const std::size_t more = wanted(total);
  if (more == 0) return true;
  if (!budget_->try_take(more)) return false;
  held_ += more;
  return true;
}

Awaitable<bool> BudgetShare::cover(std::size_t total) {
  const std::size_t more = wanted(total);
  if (more == 0) co_return true;
  if (!co_await budget_->take(more)) co_return false;
  held_ += more;
  co_return true;
}

void BudgetShare::trim(std::size_t total) {
  const std::size_t keep = counted(total);
  if (held_ <= keep) return;
  budget_->give_back(held_ - keep);
  held_ = keep;
}

void BudgetShare::release() {
  if (budget_ && held_ > 0) budget_->give_back(held_);
  held_ = 0;
}

}  // namespace qvn::proxy
