// The shell's runtime outside the GUI thread, owned by one object: a fixed blocking pool
// for command bodies, a task runner for work on threads of its own, the stop source every
// long-lived loop watches, the hand-over to the GUI thread and the clock.
//
// Exceptions are never caught here: one that leaves a job or a task ends the process
// through std::terminate and so the panic hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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

// The real clock. Holds nothing: any number of them tell the same time.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;
};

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

// A fixed set of threads running posted jobs in order of posting, started by the first
// post: a shell whose window never opens runs none.
class BlockingPool {
 public:
  // `name` (at most 15 bytes shown) names each thread; empty: the threads keep the name
  // of the thread that posted first.
  explicit BlockingPool(std::size_t threads, std::string name = {});
  // shut_down()
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  // Finishes the jobs already posted, then joins the threads; a job posted after the
  // threads have ended is released unrun when the pool goes. Later calls do nothing.
  void shut_down();

 private:
  void work() noexcept;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  const std::size_t size_;
  std::string name_;
  bool started_ = false;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

inline constexpr std::size_t kBlockingPoolThreads = 8;

// Starts a task body on a thread of its own; false when no thread could be had (the body
// was then released without running). The runtime's is Runtime::task_starter(); tests
// pass their own.
using TaskStarter = std::function<bool(std::string name, std::function<void(std::stop_token)>)>;

// Tasks: each body on a thread of its own (named, at most 15 bytes shown) with the
// runner's stop token. Every thread is joined: an ended one when the next task starts or
// a wait returns, the others by join_all().
class TaskRunner {
 public:
  explicit TaskRunner(std::stop_token stop);
  // join_all()
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // False when no thread could be had: the body was released without running (and the
  // failure logged).
  bool start(std::string name, std::function<void(std::stop_token)> body);
  // Waits until every task started so far has ended, or `limit` has passed; false when
  // some still run.
  bool wait(std::chrono::milliseconds limit);
  // Waits for every task to end, those that tasks start meanwhile included, and joins
  // their threads. The owner requests the stop first.
  void join_all();

 private:
  std::vector<std::thread> take_ended();

  std::stop_token stop_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::uint64_t> ended_ids_;
};

// Hands `job` to the GUI thread, after the jobs handed over before it.
using GuiDispatcher = std::function<void(std::function<void()>)>;

// The runtime of one shell: its clock, its stop source, the GUI hand-over, the blocking
// pool and the task runner. Built first by the shell (and by each of the probe's runs)
// and handed by reference to every part that runs work off the GUI thread.
class Runtime {
 public:
  explicit Runtime(Clock& clock, std::size_t blocking_threads = kBlockingPoolThreads);
  // Requests the stop, finishes the pool's jobs, then joins every task.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Clock& clock() { return clock_; }

  // Posts `job` to the blocking pool.
  void run_blocking(std::function<void()> job);

  // The token that every long-lived loop watches; requested when the shell ends.
  std::stop_token stop_token() { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }

  // Starts `body` as a task with the runtime's stop token (see TaskRunner::start).
  bool start_task(std::string name, std::function<void(std::stop_token)> body);
  // This runtime's start_task as a TaskStarter.
  TaskStarter task_starter();
  // See TaskRunner::wait. For the headless probe, which ends after a command's
  // background work.
  bool wait_for_tasks(std::chrono::milliseconds limit);

  // Installed once by the GTK shell at start. Without one (headless), run_on_gui runs the
  // job at once on the calling thread.
  void set_gui_dispatcher(GuiDispatcher dispatcher);
  void run_on_gui(std::function<void()> job);

 private:
  Clock& clock_;
  std::stop_source stop_;
  std::mutex gui_mutex_;
  GuiDispatcher gui_;
  BlockingPool pool_;
  TaskRunner tasks_;
};

// Marks the calling thread as the GUI thread (the GTK shell's main thread). The mark is
// the thread's own (thread-local): the panic hook, which has no object to ask, reads it to
// take the tray icon off only where GTK may be called, and the GTK shell's hand-over reads
// it to run a job at once where it already is on that thread.
void mark_gui_thread();
bool on_gui_thread();

}  // namespace qvn::desktop
