// The credential-rejected signal: a flag that only ever becomes true, plus wake-ups for
// everything that waits for it (threads, callbacks, asynchronous waiters).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace qvn::guard {

class CredentialSignal {
 public:
  using Waiter = std::function<void()>;
  using WaiterId = std::uint64_t;

  // The current value (lock-free).
  bool is_raised() const { return raised_.load(std::memory_order_acquire); }

  // Stores true and wakes every waiter. Every call wakes the waiters registered since the
  // previous call; the value stays true.
  void raise();

  // Registers `waiter` to run once when the signal is raised. When the signal is already
  // raised it runs at once on the calling thread and 0 is returned; otherwise it runs on
  // the thread that raises the signal and an id for cancel_wait is returned. The waiter
  // must not block.
  WaiterId on_raised(Waiter waiter);
  // Removes a waiter that has not run yet; true when it was removed (it will never run).
  bool cancel_wait(WaiterId id);

  // Blocks the calling thread until the signal is raised, or for at most `timeout`.
  // Returns the value seen at the end.
  void wait() const;
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<WaiterId, Waiter> waiters_;
  WaiterId next_id_ = 1;
};

}  // namespace qvn::guard
