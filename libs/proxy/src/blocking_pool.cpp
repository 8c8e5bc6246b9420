#include "qvnimbrel/proxy/blocking_pool.hpp"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace qvn::proxy::blocking_detail {

namespace asio = boost::asio;

namespace {

// Made on first use and never destroyed: work still running when the process ends is
// abandoned rather than joined.
asio::thread_pool& pool(Lane lane) {
  static auto* regular = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  if (lane == Lane::regular) return *regular;
  static auto* large = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  return *large;
}

}  // namespace

Awaitable<void> run_on_pool(std::function<void()> job, Lane lane) {
  // Plain completion handlers, not a coroutine lambda (the g++ 12 rule in the header). The
  // awaiting coroutine's executor is kept busy while the job runs, so its event loop does not
  // run out of work meanwhile.
  auto initiate = [lane](auto handler, std::function<void()> work) {
    auto executor = asio::get_associated_executor(handler);
    auto busy = asio::make_work_guard(executor);
    asio::post(pool(lane), [work = std::move(work), handler = std::move(handler),
                            busy = std::move(busy)]() mutable {
      work();
      auto executor = busy.get_executor();
      asio::post(executor, std::move(handler));
      busy.reset();
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      initiate, asio::use_awaitable, std::move(job));
}

Awaitable<void> resume_call(std::function<void(std::function<void()>)> start) {
  auto initiate = [](auto handler, std::function<void(std::function<void()>)> begin) {
    using Handler = decltype(handler);
    // Shared so that `resume` can be copied into a std::function; the awaiting coroutine's
    // executor is kept busy until it is resumed.
    struct Waiter {
      Handler handler;
      decltype(asio::make_work_guard(asio::get_associated_executor(handler))) busy;
    };
    auto executor = asio::get_associated_executor(handler);
    auto waiter =
        std::make_shared<Waiter>(Waiter{std::move(handler), asio::make_work_guard(executor)});
    begin([waiter] {
      auto executor = waiter->busy.get_executor();
      asio::post(executor, std::move(waiter->handler));
      waiter->busy.reset();
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      initiate, asio::use_awaitable, std::move(start));
}

}  // namespace qvn::proxy::blocking_detail
