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

// Tells the processor that this is a spin: it runs it with less power and leaves more to the
// other hardware thread of its core.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// Runs a loop's handlers until it stops. Waking a thread that sleeps in the kernel costs tens of
// microseconds on a virtual processor that halts when idle, about as much as a request's own
// work here. So a loop that serves exactly one connection polls for up to kPollWindow before it
// sleeps: an Engine, a vendor or a client that answers within the window finds the thread awake.
// Waits that outlast the window end polling until a wait is short again, but only from the
// third in a row on: the client's pause between prompts is one or two of them (a timer may end
// the first part), and the prompt that ends it has its own short waits (the Engine, the
// blocking pool, the vendor) that the window should catch; a peer that is slow every time costs
// two windows, not one per wait.
// Each look at the reactor is a system call, so the window looks every kPollGap rather than
// back to back: a few microseconds later at most, at a tenth of the calls (hundreds a request
// otherwise, most of the loop's processor time on a virtual machine). A loop with more
// connections has other work, its thread is seldom asleep, and polling would only take
// processors from the other loops.
void ConnectionLoops::run(Loop& loop) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::microseconds kPollWindow{200};
  constexpr std::chrono::microseconds kPollGap{4};
  constexpr int kLongWaitsBeforeSleeping = 3;
  asio::io_context& io = loop.context;
  // This thread alone runs the loop: an Engine exchange awaited on it runs on it.
  SoleRunner sole(&io);
  int long_waits = 0;  // waits in a row that outlasted the window
  for (;;) {
    if (io.poll() > 0) continue;
    if (io.stopped()) return;
    auto idle_since = Clock::now();
    if (long_waits < kLongWaitsBeforeSleeping &&
        loop.connections.load(std::memory_order_relaxed) == 1) {
      auto deadline = idle_since + kPollWindow;
      bool answered = false;
      while (!answered && !io.stopped()) {
        answered = io.poll_one() > 0;
        if (answered) break;
        auto now = Clock::now();
        if (now >= deadline) break;
        const auto next = std::min(now + kPollGap, deadline);
        while (Clock::now() < next) pause_briefly();
      }
      if (answered) continue;
    }
    if (io.run_one() == 0) return;
    long_waits = Clock::now() - idle_since <= kPollWindow
                     ? 0
                     : std::min(long_waits + 1, kLongWaitsBeforeSleeping);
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
