#include "qvnimbrel/proxy/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace qvn::proxy {

MemoryBudget::MemoryBudget(std::size_t bytes, std::chrono::milliseconds wait)
    : size_(bytes), wait_(wait) {}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

bool MemoryBudget::try_take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > size_ - used_) return false;
  used_ += bytes;
  return true;
}

void MemoryBudget::give_back(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= std::min(bytes, used_);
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
    : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

std::size_t BudgetShare::wanted(std::size_t total) const {
  // A request that needs more than the whole budget gets all of it and runs alone.
  if (budget_) total = std::min(total, budget_->size());
  if (!budget_ || total <= kFreeBytes || total <= held_) return 0;
  return total - held_;
}

bool BudgetShare::try_cover(std::size_t total) {
  const std::size_t more = wanted(total);
  if (more == 0) return true;
  if (!budget_->try_take(more)) return false;
  held_ += more;
  return true;
}

Awaitable<bool> BudgetShare::cover(std::size_t total) {
  if (try_cover(total)) co_return true;
  // Memory runs short only under many large bodies at once: looking again every few
  // milliseconds costs nothing beside them, and holds no thread while it waits.
  const auto deadline = Clock::now() + budget_->wait();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (try_cover(total)) co_return true;
  }
  co_return false;
}

void BudgetShare::release() {
  if (budget_ && held_ > 0) budget_->give_back(held_);
  held_ = 0;
}

}  // namespace qvn::proxy
