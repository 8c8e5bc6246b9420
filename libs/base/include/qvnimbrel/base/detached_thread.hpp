// A background thread nobody joins, started as a value that can fail: creating a thread
// throws when the process may not have more threads (RLIMIT_NPROC) or memory ran out, and
// an uncaught throw there would end the whole program.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace qvn {

// Runs `body` on a detached thread. False when no thread could be started: the body never
// runs, and a body passed by move releases what it owns (descriptors, shared state).
template <class Body>
[[nodiscard]] bool start_detached_thread(Body&& body) {
  try {
    std::thread(std::forward<Body>(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace qvn
