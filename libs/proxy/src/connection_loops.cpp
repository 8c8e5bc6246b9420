#include "connection_loops.hpp"

#include <algorithm>
#include <thread>

namespace qvn::proxy {

struct ConnectionLoops::Loop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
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

void ConnectionLoops::start(unsigned count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < count; ++i) {
    Loop* loop = new Loop();
    loop->thread = std::thread([loop] { loop->context.run(); });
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

bool ConnectionLoops::with_next(const std::function<void(asio::io_context&)>& start_on) {
  std::lock_guard lock(mutex_);
  if (closed_ || loops_.empty()) return false;
  start_on(loops_[next_++ % loops_.size()]->context);
  return true;
}

}  // namespace qvn::proxy
