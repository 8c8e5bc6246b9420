/*
 * Runs one-shot notification of credential rejection. The flag is set under the mutex, blocked
 * waiters are woken through the condition variable, and callbacks registered with on_raised run
 * once, when raise is first called or at once if it already was; nothing shown here clears the
 * flag.
 */
#include "qvnimbrel/guard/credential_signal.hpp"

#include <utility>

namespace qvn::guard {

void CredentialSignal::raise() {
  std::map<WaiterId, Waiter> woken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_.store(true, std::memory_order_release);
    // Taking the callbacks out while locked and running them after unlocking lets a callback call
    // on_raised or cancel_wait without deadlocking, and a second raise finds an empty map.
    woken.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& [id, waiter] : woken) {
    if (waiter) waiter();
  }
}

CredentialSignal::WaiterId CredentialSignal::on_raised(Waiter waiter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!raised_.load(std::memory_order_acquire)) {
      WaiterId id = next_id_++;
      waiters_.emplace(id, std::move(waiter));
      return id;
    }
  }
  // Already raised: the callback runs now on the caller's thread, and 0 is returned in place of a
  // registered id.
  if (waiter) waiter();
  return 0;
}

bool CredentialSignal::cancel_wait(WaiterId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.erase(id) != 0;
}

void CredentialSignal::wait() const {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return raised_.load(std::memory_order_acquire); });
}

bool CredentialSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return raised_.load(std::memory_order_acquire); });
}

}  // namespace qvn::guard
