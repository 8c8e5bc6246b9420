// The blocking pools: process-wide thread pools, apart from the event-loop threads, for work
// that blocks (SQLite, file reads, attachment extraction, large inspections). A coroutine
// awaits offload(work) and resumes on its own executor with the result. Work on large bodies
// goes to a lane of its own (Lane::large), so that a few large uploads cannot hold up the
// event rows and inspections of every small prompt behind them.
//
// The g++ 12 coroutine rule, which every coroutine in the tree follows: g++ 12 destroys the
// captures of a lambda temporary twice when the lambda is an operand of a co_await expression
// or a coroutine lambda handed to co_spawn. So
//   - a lambda written inside a co_await expression captures only what is trivially
//     destructible (references, raw pointers): co_await offload([&] { return work(); });
//   - a lambda that must own something (a shared_ptr, a string) is named first:
//     auto job = [shared] { ... };  co_await offload(job);
//   - work spawned with co_spawn is a named coroutine function whose parameters live in its
//     frame, never a capturing coroutine lambda.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "qvnimbrel/proxy/awaitable.hpp"

namespace qvn::proxy {

enum class Lane { regular, large };

namespace blocking_detail {

struct Unit {};

// The outcome of one piece of work, shared by the pool and the awaiting coroutine so that
// neither outlives what it writes to.
template <class R>
struct Slot {
  std::optional<std::conditional_t<std::is_void_v<R>, Unit, R>> value;
  std::exception_ptr failure;
};

// Runs `job` on the pool and resumes the awaiting coroutine on its own executor afterwards.
// `job` is destroyed on the pool thread once the resumption is queued. When the coroutine's
// event loop is stopped meanwhile, the coroutine is never resumed: it stays suspended until
// its loop is destroyed, or for the rest of the process.
Awaitable<void> run_on_pool(std::function<void()> job, Lane lane);

// Calls `start` with a function that resumes the awaiting coroutine on its own executor.
Awaitable<void> resume_call(std::function<void(std::function<void()>)> start);

}  // namespace blocking_detail

// Runs `work` on the blocking pool of `lane`; its result is returned and an exception it throws is
// rethrown in the awaiting coroutine.
template <class F>
Awaitable<std::invoke_result_t<F>> offload(F work, Lane lane = Lane::regular) {
  using R = std::invoke_result_t<F>;
  auto slot = std::make_shared<blocking_detail::Slot<R>>();
  // Named, per the g++ 12 rule above; `slot` is shared rather than a reference into this frame.
  std::function<void()> job = [slot, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        slot->value.emplace();
      } else {
        slot->value.emplace(work());
      }
    } catch (...) {
      slot->failure = std::current_exception();
    }
  };
  Awaitable<void> done = blocking_detail::run_on_pool(std::move(job), lane);
  co_await std::move(done);
  if (slot->failure) std::rethrow_exception(slot->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

// Awaits work that completes on a thread of its own: `start` runs at once with a `resume`
// function, which must be called exactly once, from any thread; the awaiting coroutine then
// resumes on its own executor. No pool thread waits meanwhile. Captures as for offload.
template <class F>
Awaitable<void> await_resume_call(F start) {
  std::function<void(std::function<void()>)> begin = std::move(start);
  Awaitable<void> done = blocking_detail::resume_call(std::move(begin));
  co_await std::move(done);
}

}  // namespace qvn::proxy
