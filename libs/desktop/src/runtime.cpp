/*
 * Provides the clocks, thread pool and task threads the shell runs on. SystemClock reads the real
 * clocks, while ManualClock only moves when advance or set is called, and its sleepers wake as
 * elapsed time reaches their deadlines. BlockingPool starts a fixed number of worker threads on
 * its first post. TaskRunner gives each task its own named thread, all sharing one stop token, and
 * joins finished threads on the next start or wait. Runtime owns one pool and one runner and
 * forwards GUI jobs to a dispatcher when one is set.
 */
#include "qvnimbrel/desktop/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "qvnimbrel/base/log.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kLog = "qvnimbrel_shell::runtime";

// Set only by mark_gui_thread, and only for the thread that calls it; every other thread reads
// false.
thread_local bool this_is_the_gui_thread = false;

}  // namespace

std::chrono::system_clock::time_point SystemClock::now() {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() {
  return std::chrono::steady_clock::now();
}

bool SystemClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wakeup cannot end the wait early: it ends only
  // when the duration passes or a stop is requested.
  cv.wait_for(lock, stop, duration, [] { return false; });
  // True only when the full duration passed without a stop being requested.
  return !stop.stop_requested();
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(mutex_);
  // Steady time is elapsed_ counted from the steady clock's epoch. It starts at zero and only
  // advance moves it; set never does.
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
  // The deadline is relative to elapsed time at the call. With 5 s elapsed, sleep_for(2 s) waits
  // for 7 s: advance(1 s) leaves it asleep, and a further advance(1 s) wakes it.
  const auto deadline = elapsed_ + duration;
  ++sleepers_;
  // Wakes wait_for_sleepers so it sees the new count.
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ >= deadline || stop.stop_requested(); });
  --sleepers_;
  // A sleep that reached its deadline still reports false if a stop was requested by then.
  return elapsed_ >= deadline && !stop.stop_requested();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  elapsed_ += by;
  // Wall time moves together with elapsed time, while set moves the wall time alone.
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

// Blocks until at least `count` threads are inside sleep_for, so a test can advance only after the
// sleepers have taken their deadlines.
void ManualClock::wait_for_sleepers(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= count; });
}

BlockingPool::BlockingPool(std::size_t threads, std::string name)
    : size_(threads), name_(std::move(name)) {
  // Cut to 15 bytes: Linux thread names hold at most 16 bytes including the terminating NUL, and
  // pthread_setname_np rejects longer ones.
  name_.resize(std::min<std::size_t>(name_.size(), 15));
}

BlockingPool::~BlockingPool() {
  shut_down();
}

// The threads are taken out under the lock, so a second call, such as the destructor after an
// explicit shut_down, joins nothing.
void BlockingPool::shut_down() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& thread : threads) thread.join();
}

void BlockingPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Threads start lazily, on the first post. A job posted after shut_down is queued with no
    // thread left to run it.
    if (!started_ && !closing_) {
      // A failure to start a thread here throws, and so ends the shell: it cannot run its
      // commands without the pool.
      started_ = true;
      threads_.reserve(size_);
      for (std::size_t i = 0; i < size_; ++i) {
        threads_.emplace_back([this] {
          if (!name_.empty()) pthread_setname_np(pthread_self(), name_.c_str());
          work();
        });
      }
    }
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
      // The queue is only empty here when closing, so workers finish every queued job before they
      // exit.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Not caught: an exception here ends the process through the terminate handler.
    job();
  }
}

TaskRunner::TaskRunner(std::stop_token stop) : stop_(std::move(stop)) {}

TaskRunner::~TaskRunner() {
  join_all();
}

// Called with mutex_ held. It moves out the threads whose tasks have reported their end, so they
// can be joined after the lock is released. Ids that join_all already removed from running_ are
// skipped.
std::vector<std::thread> TaskRunner::take_ended() {
  std::vector<std::thread> ended;
  for (auto id : ended_ids_) {
    auto found = running_.find(id);
    if (found == running_.end()) continue;
    ended.push_back(std::move(found->second));
    running_.erase(found);
  }
  ended_ids_.clear();
  return ended;
}

bool TaskRunner::start(std::string name, std::function<void(std::stop_token)> body) {
  std::vector<std::thread> ended;
  bool started = true;
  {
    std::lock_guard lock(mutex_);
    ended = take_ended();
    const std::uint64_t id = next_id_++;
    // The same 15-byte limit on thread names as the pool.
    std::string shown = name.substr(0, 15);
    try {
      // Inserted under the lock that the task's end takes: the entry is there before the
      // task can report its end.
      running_.emplace(id, std::thread([this, id, shown = std::move(shown),
                                        body = std::move(body)]() mutable noexcept {
                         pthread_setname_np(pthread_self(), shown.c_str());
                         {
                           // Released before the end is counted, so that what the body
                           // owned is gone when a wait returns.
                           auto run = std::move(body);
                           run(stop_);
                         }
                         std::lock_guard done(mutex_);
                         // join_all() may have taken the thread already.
                         if (running_.count(id) != 0) ended_ids_.push_back(id);
                         ended_.notify_all();
                       }));
    } catch (const std::system_error&) {
      started = false;
    } catch (const std::bad_alloc&) {
      started = false;
    }
  }
  // Joined outside the lock: each ending thread takes mutex_ to report its end, and waiting for it
  // while holding the lock could block.
  for (auto& thread : ended) thread.join();
  if (started) return true;
  // The body is gone without running; whatever it owned (a pending answer, say) has
  // answered for it as it was released.
  log::error(kLog, "could not start a background task: no thread", {{"task", name}});
  return false;
}

bool TaskRunner::wait(std::chrono::milliseconds limit) {
  std::vector<std::thread> ended;
  bool all_ended;
  {
    std::unique_lock lock(mutex_);
    // All tasks have ended when every running entry has reported its end. For example, with 3
    // running and 2 ended, the wait goes on until the third ends or the limit passes.
    all_ended =
        ended_.wait_for(lock, limit, [this] { return running_.size() == ended_ids_.size(); });
    ended = take_ended();
  }
  for (auto& thread : ended) thread.join();
  return all_ended;
}

// Loops because a task that is being joined may start new tasks. Once every thread is taken out,
// the pending end reports no longer apply, so they are cleared.
void TaskRunner::join_all() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      if (running_.empty()) return;
      ended_ids_.clear();
      for (auto& [id, thread] : running_) all.push_back(std::move(thread));
      running_.clear();
    }
    for (auto& thread : all) thread.join();
  }
}

Runtime::Runtime(Clock& clock, std::size_t blocking_threads)
    : clock_(clock), pool_(blocking_threads, "blocking"), tasks_(stop_.get_token()) {}

Runtime::~Runtime() {
  // The stop is requested first, so that tasks watching the shared token begin ending before the
  // joins.
  request_stop();
  // Pool jobs may start tasks, and tasks may post jobs that are then released unrun.
  pool_.shut_down();
  tasks_.join_all();
}

void Runtime::run_blocking(std::function<void()> job) {
  pool_.post(std::move(job));
}

bool Runtime::start_task(std::string name, std::function<void(std::stop_token)> body) {
  return tasks_.start(std::move(name), std::move(body));
}

TaskStarter Runtime::task_starter() {
  return [this](std::string name, std::function<void(std::stop_token)> body) {
    return start_task(std::move(name), std::move(body));
  };
}

bool Runtime::wait_for_tasks(std::chrono::milliseconds limit) {
  return tasks_.wait(limit);
}

void Runtime::set_gui_dispatcher(GuiDispatcher value) {
  std::lock_guard lock(gui_mutex_);
  gui_ = std::move(value);
}

// The dispatcher is copied under the lock and called outside it. Without a dispatcher, the job
// runs at once on the calling thread.
void Runtime::run_on_gui(std::function<void()> job) {
  GuiDispatcher current;
  {
    std::lock_guard lock(gui_mutex_);
    current = gui_;
  }
  if (current) {
    current(std::move(job));
  } else {
    job();
  }
}

void mark_gui_thread() {
  this_is_the_gui_thread = true;
}

bool on_gui_thread() {
  return this_is_the_gui_thread;
}

}  // namespace qvn::desktop
