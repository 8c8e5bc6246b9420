// Marks the event loop that the calling thread runs, and no other thread does, for as long as
// the marker lives. Work started from such a loop may then run on the loop itself, unlocked,
// instead of on a thread of its own (see qvnimbrel/http/loop_client.hpp).
//
//   qvn::SoleRunner sole(&io);  // on the thread that is about to run io alone
//   io.run();
#pragma once

namespace qvn {

class SoleRunner {
 public:
  explicit SoleRunner(const void* loop) : previous_(current_) { current_ = loop; }
  ~SoleRunner() { current_ = previous_; }
  SoleRunner(const SoleRunner&) = delete;
  SoleRunner& operator=(const SoleRunner&) = delete;

  // Whether the calling thread has marked `loop` as the one it runs alone.
  static bool runs_alone(const void* loop) { return loop != nullptr && current_ == loop; }

 private:
  static inline thread_local const void* current_ = nullptr;
  const void* previous_;
};

}  // namespace qvn
