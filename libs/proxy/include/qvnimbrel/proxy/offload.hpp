// Blocking work off the event loop: runs a function on a thread pool of its own and resumes
// the awaiting coroutine on its executor with the result.
//
// Written with plain completion handlers rather than a coroutine lambda with captures: g++ 12
// destroys such captures twice when the lambda is handed to co_spawn.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "qvnimbrel/proxy/awaitable.hpp"

namespace qvn::proxy {

// The pool (made on first use, never destroyed: work still running when the process ends is
// abandoned rather than joined).
boost::asio::thread_pool& offload_pool();

namespace offload_detail {
struct Unit {};
template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, Unit, R>;
}  // namespace offload_detail

// Runs `work` on the pool; an exception it throws is rethrown in the awaiting coroutine.
template <class F>
Awaitable<std::invoke_result_t<F>> offload(F work) {
  using R = std::invoke_result_t<F>;
  using S = offload_detail::Stored<R>;
  using Outcome = std::pair<std::optional<S>, std::exception_ptr>;
  Outcome outcome =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
          [](auto handler, F job) {
            boost::asio::post(offload_pool(),
                              [job = std::move(job), handler = std::move(handler)]() mutable {
                                Outcome result;
                                try {
                                  if constexpr (std::is_void_v<R>) {
                                    job();
                                    result.first.emplace();
                                  } else {
                                    result.first.emplace(job());
                                  }
                                } catch (...) {
                                  result.second = std::current_exception();
                                }
                                auto executor = boost::asio::get_associated_executor(handler);
                                boost::asio::post(executor, [handler = std::move(handler),
                                                             result = std::move(result)]() mutable {
                                  std::move(handler)(std::move(result));
                                });
                              });
          },
          boost::asio::use_awaitable, std::move(work));
  if (outcome.second) std::rethrow_exception(outcome.second);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.first);
}

}  // namespace qvn::proxy
