// The shell's runtime outside the GUI thread: a fixed blocking pool for command bodies,
// tasks on their own threads, a process-wide stop token, the hand-over to the GUI
// thread and an injectable clock.
//
// Exceptions are never caught here: one that leaves a job or a task ends the process
// through std::terminate and so the panic hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qvn::desktop {

// Time as the shell's loops see it. Tests inject a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (log file days, timestamps).
  virtual std::chrono::system_clock::time_point now() = 0;
  // Monotonic time (intervals, deadlines).
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Waits `duration` or until `stop` is requested; false when stopped first.
  virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
};

// The real clock.
Clock& system_clock();

// A clock that moves only when told. A sleeper wakes when advance() reaches its deadline
// or its stop token is requested.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {});
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;

  void advance(std::chrono::nanoseconds by);
  void set(std::chrono::system_clock::time_point to);
  // How many callers are inside sleep_for right now.
  std::size_t sleepers();
  // Blocks until at least `count` callers sleep (for tests that step a loop).
  void wait_for_sleepers(std::size_t count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::nanoseconds elapsed_{0};
  std::size_t sleepers_ = 0;
};

// A fixed set of threads running posted jobs in order of posting.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Finishes the jobs already posted, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);

 private:
  void work() noexcept;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

inline constexpr std::size_t kBlockingPoolThreads = 8;

// The process's pool of kBlockingPoolThreads threads, started on first use and never
// joined (the shell ends with _exit).
BlockingPool& blocking_pool();
// Posts `job` to the process's pool.
void run_blocking(std::function<void()> job);

// The token that every long-lived loop watches; requested when the shell ends.
std::stop_token shutdown_token();
void request_shutdown();

// Starts `body` on a thread of its own (named `name`, at most 15 bytes shown), detached,
// with the process's stop token. Never waited for. False when no thread could be had: the
// body was released without running (and the failure logged).
bool start_task(std::string name, std::function<void(std::stop_token)> body);
// Waits until every task started so far has ended, or `limit` has passed; false when
// some still run. For the headless probe, which ends after a command's background work.
bool wait_for_tasks(std::chrono::milliseconds limit);

// Hands `job` to the GUI thread, after the jobs handed over before it.
using GuiDispatcher = std::function<void(std::function<void()>)>;
// Installed once by the GTK shell at start. Without one (headless), run_on_gui runs the
// job at once on the calling thread.
void set_gui_dispatcher(GuiDispatcher dispatcher);
void run_on_gui(std::function<void()> job);
// Marks the calling thread as the GUI thread (the GTK shell's main thread).
void mark_gui_thread();
bool on_gui_thread();

}  // namespace qvn::desktop
