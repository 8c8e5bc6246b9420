// The blocking pool: a thread pool apart from the event-loop threads for work that blocks
// (SQLite, file reads, attachment extraction), awaited from a coroutine.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "qvnimbrel/proxy/awaitable.hpp"

namespace qvn::proxy {

// Runs a blocking function (SQLite, file reads, attachment extraction) on the process-wide
// blocking pool (a thread pool separate from the event-loop threads, made on first use) and
// resumes the awaiting coroutine on its own executor when it is done. Exceptions thrown by
// `work` are caught and logged. Usable from any coroutine, not only from hooks.
Awaitable<void> run_blocking(std::function<void()> work);

// The same for a function with a result; an exception thrown by `work` is rethrown in the
// awaiting coroutine (the core answers 502 when it escapes a request hook).
// g++ 12 mishandles a capturing lambda temporary inside a co_await expression (its captures
// are destroyed twice), so callers name the function object before awaiting:
//   auto job = [&] { return work(); };  co_await blocking(job);
// and the job is built here as a named std::function for the same reason.
template <class F>
Awaitable<std::invoke_result_t<F>> blocking(F work) {
  using R = std::invoke_result_t<F>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job = [&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await run_blocking(std::move(job));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    std::function<void()> job = [&] {
      try {
        out.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await run_blocking(std::move(job));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

}  // namespace qvn::proxy
