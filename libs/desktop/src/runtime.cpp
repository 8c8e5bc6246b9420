#include "qvnimbrel/desktop/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <utility>

#include "qvnimbrel/base/detached_thread.hpp"
#include "qvnimbrel/base/log.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kLog = "qvnimbrel_shell::runtime";

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

std::stop_source& shutdown_source() {
  static std::stop_source source;
  return source;
}

std::mutex& dispatcher_mutex() {
  static std::mutex mutex;
  return mutex;
}

GuiDispatcher& dispatcher() {
  static GuiDispatcher value;
  return value;
}

// Tasks started and not yet ended; never destroyed, as detached tasks may outlive main.
std::mutex& task_count_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::condition_variable& tasks_ended() {
  static auto* ended = new std::condition_variable;
  return *ended;
}

std::size_t& running_task_count() {
  static std::size_t count = 0;
  return count;
}

std::atomic<bool> gui_thread_marked{false};
std::thread::id gui_thread_id;

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_));
}

bool ManualClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  // Registered before the lock is taken: with a token already stopped, the callback runs
  // at once on this thread.
  std::stop_callback wake(stop, [this] {
    std::lock_guard inner(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  const auto deadline = elapsed_ + duration;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ >= deadline || stop.stop_requested(); });
  --sleepers_;
  return elapsed_ >= deadline && !stop.stop_requested();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  elapsed_ += by;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  changed_.notify_all();
}

void ManualClock::set(std::chrono::system_clock::time_point to) {
  std::lock_guard lock(mutex_);
  wall_ = to;
  changed_.notify_all();
}

std::size_t ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= count; });
}

BlockingPool::BlockingPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void BlockingPool::work() noexcept {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Not caught: an exception here ends the process through the terminate handler.
    job();
  }
}

BlockingPool& blocking_pool() {
  // Never destroyed: the shell ends with _exit and must not join a blocked worker.
  static BlockingPool* pool = new BlockingPool(kBlockingPoolThreads);
  return *pool;
}

void run_blocking(std::function<void()> job) {
  blocking_pool().post(std::move(job));
}

std::stop_token shutdown_token() {
  return shutdown_source().get_token();
}

void request_shutdown() {
  shutdown_source().request_stop();
}

bool start_task(std::string name, std::function<void(std::stop_token)> body) {
  {
    std::lock_guard lock(task_count_mutex());
    ++running_task_count();
  }
  std::string shown = name.substr(0, 15);
  bool started = start_detached_thread([shown, body = std::move(body)]() noexcept {
    pthread_setname_np(pthread_self(), shown.c_str());
    body(shutdown_token());
    std::lock_guard lock(task_count_mutex());
    if (--running_task_count() == 0) tasks_ended().notify_all();
  });
  if (started) return true;
  // The body is gone without running; whatever it owned (a pending answer, say) has
  // answered for it as it was released.
  log::error(kLog, "could not start a background task: no thread", {{"task", name}});
  std::lock_guard lock(task_count_mutex());
  if (--running_task_count() == 0) tasks_ended().notify_all();
  return false;
}

bool wait_for_tasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(task_count_mutex());
  return tasks_ended().wait_for(lock, limit, [] { return running_task_count() == 0; });
}

void set_gui_dispatcher(GuiDispatcher value) {
  std::lock_guard lock(dispatcher_mutex());
  dispatcher() = std::move(value);
}

void run_on_gui(std::function<void()> job) {
  GuiDispatcher current;
  {
    std::lock_guard lock(dispatcher_mutex());
    current = dispatcher();
  }
  if (current) {
    current(std::move(job));
  } else {
    job();
  }
}

void mark_gui_thread() {
  gui_thread_id = std::this_thread::get_id();
  gui_thread_marked.store(true, std::memory_order_release);
}

bool on_gui_thread() {
  return gui_thread_marked.load(std::memory_order_acquire) &&
         gui_thread_id == std::this_thread::get_id();
}

}  // namespace qvn::desktop
