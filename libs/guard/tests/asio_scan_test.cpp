#include "qvnimbrel/guard/asio_scan.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "loopback_listener.hpp"

namespace qvn::guard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detect::PromptItem;

const std::vector<PromptItem> kPrompt = {PromptItem::message("user", "hello engine")};

TEST(AsioScanTest, AwaitedScanResumesOnTheCallersThread) {
  asio::io_context io;
  EngineClient client(testing::refused_url(), "k");
  std::optional<GuardVerdict> got;
  std::thread::id resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await async_scan(client, kPrompt, {}, {}, asio::use_awaitable);
        resumed_on = std::this_thread::get_id();
        // A request with nothing to send completes too (inline in the client).
        GuardVerdict empty = co_await async_scan(client, {}, {}, {}, asio::use_awaitable);
        EXPECT_EQ(empty, fail_open_verdict());
      },
      asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, unreadable_reply_verdict());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(AsioScanTest, CancellingTheAwaitAbortsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  testing::SilentListener engine;
  EngineClient client(engine.url(), "k");
  std::optional<GuardVerdict> got;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        auto result = co_await (async_scan(client, kPrompt, {}, {}, asio::use_awaitable) ||
                                timer.async_wait(asio::use_awaitable));
        if (result.index() == 0) got = std::get<0>(result);
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(got.has_value());  // the timer won; the scan was cancelled and completed
  EXPECT_FALSE(client.credential_rejected().is_raised());
}

TEST(AsioScanTest, CredentialWaitCompletesWhenRaisedOrAtOnce) {
  asio::io_context io;
  EngineClient client(testing::refused_url(), "k");
  int woken = 0;
  auto wait = [&]() -> asio::awaitable<void> {
    co_await async_wait_credential_rejected(client.credential_rejected(), asio::use_awaitable);
    ++woken;
  };
  asio::co_spawn(io, wait(), asio::detached);
  io.run_for(20ms);
  EXPECT_EQ(woken, 0);
  std::thread([&] { client.mark_credential_rejected(); }).join();
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(woken, 1);

  asio::co_spawn(io, wait(), asio::detached);  // already raised
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(woken, 2);
}

TEST(AsioScanTest, CredentialWaitCanBeCancelled) {
  asio::io_context io;
  CredentialSignal signal;
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> result;
  async_wait_credential_rejected(
      signal, asio::bind_cancellation_slot(
                  cancel.slot(),
                  asio::bind_executor(io, [&](boost::system::error_code ec) { result = ec; })));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run_for(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, asio::error::operation_aborted);
  signal.raise();  // the cancelled waiter is gone: nothing runs twice
  io.restart();
  io.run_for(50ms);
}

}  // namespace
}  // namespace qvn::guard
