// The event loops that serve connections, one thread each, so that a request's steps stay on
// one thread instead of waking another for every completion.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "stream_io.hpp"

namespace qvn::proxy {

class ConnectionLoops {
 public:
  struct Release {
    void operator()(std::atomic<unsigned>* count) const {
      count->fetch_sub(1, std::memory_order_relaxed);
    }
  };
  // A connection's place on its loop: the loop knows how many connections it serves while
  // their leases live.
  using Lease = std::unique_ptr<std::atomic<unsigned>, Release>;

  // Starts `count` loops (0: one per processor).
  void start(unsigned count);
  // Stops every loop: the connections they serve are cut. Not from a loop thread. The loops
  // are never destroyed: whatever they still hold (connections, hooks waiting for the
  // blocking pool) is abandoned, never resumed, so no late completion can reach a destroyed
  // loop.
  void close();
  // Calls `start_on` with the loop for the next connection, in turn, and the connection's
  // lease on it, while the loops cannot close; false (and no call) once they are closed.
  bool with_next(const std::function<void(asio::io_context&, Lease)>& start_on);

 private:
  struct Loop;
  static void run(Loop& loop);
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Loop*> loops_;
  std::size_t next_ = 0;
};

}  // namespace qvn::proxy
