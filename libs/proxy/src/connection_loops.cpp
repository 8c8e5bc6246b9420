#include "connection_loops.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "qvnimbrel/base/sole_runner.hpp"

namespace qvn::proxy {

struct ConnectionLoops::Loop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::atomic<unsigned> connections{0};
  std::thread thread;
};

namespace {

// Keeps every loop reachable for the life of the process (see close()).
void keep_for_process(void* loop) {
  static std::mutex mutex;
  static auto* loops = new std::vector<void*>();
  std::lock_guard lock(mutex);
  loops->push_back(loop);
}

}  // namespace

// Runs a loop's handlers until it stops. Waking a thread that sleeps in the kernel costs tens of
// microseconds on a virtual processor that halts when idle, about as much as a request's own
// work here. So a loop that serves exactly one connection polls for up to kPollWindow before it
// sleeps, while its last wait was that short: an Engine, a vendor or a client that answers within
// the window finds the thread awake, and peers that take longer cost one window until a wait is
// short again. A loop with more connections has other work, its thread is seldom asleep, and
// polling would only take processors from the other loops.
void ConnectionLoops::run(Loop& loop) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::microseconds kPollWindow{200};
  asio::io_context& io = loop.context;
  // This thread alone runs the loop: an Engine exchange awaited on it runs on it.
  SoleRunner sole(&io);
  bool last_wait_short = true;
  for (;;) {
    if (io.poll() > 0) continue;
    if (io.stopped()) return;
    auto idle_since = Clock::now();
    if (last_wait_short && loop.connections.load(std::memory_order_relaxed) == 1) {
      auto deadline = idle_since + kPollWindow;
      bool answered = false;
      while (!answered && !io.stopped() && Clock::now() < deadline) answered = io.poll_one() > 0;
      if (answered) continue;
    }
    if (io.run_one() == 0) return;
    last_wait_short = Clock::now() - idle_since <= kPollWindow;
  }
}

void ConnectionLoops::start(unsigned count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < count; ++i) {
    Loop* loop = new Loop();
    loop->thread = std::thread([loop] { run(*loop); });
    loops_.push_back(loop);
    keep_for_process(loop);
  }
}

void ConnectionLoops::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  for (Loop* loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (Loop* loop : loops_) {
    if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id()) {
      loop->thread.join();
    }
  }
}

bool ConnectionLoops::with_next(const std::function<void(asio::io_context&, Lease)>& start_on) {
  std::lock_guard lock(mutex_);
  if (closed_ || loops_.empty()) return false;
  Loop* loop = loops_[next_++ % loops_.size()];
  loop->connections.fetch_add(1, std::memory_order_relaxed);
  start_on(loop->context, Lease(&loop->connections));
  return true;
}

}  // namespace qvn::proxy
