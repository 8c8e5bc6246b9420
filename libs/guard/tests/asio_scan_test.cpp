/*
 * Tests the asio wrappers around EngineClient in both forms: an io_context open to several
 * threads, where the client's I/O thread does the exchange, and one marked by SoleRunner as run by
 * its thread alone, where the loop does it. One table of Engine replies checks that both forms
 * give equal verdicts, cache entries, credential signals and requests. Other tests cover where a
 * callback or a coroutine resumes, how cancelling an awaited scan stops the transfer, and how a
 * wait on the credential signal completes.
 */
#include "qvnimbrel/guard/asio_scan.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvnimbrel/base/sole_runner.hpp"
#include "qvnimbrel/testing/http_server.hpp"
#include "qvnimbrel/testing/loopback.hpp"

namespace qvn::guard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detect::PromptItem;

const std::vector<PromptItem> kPrompt = {PromptItem::message("user", "hello engine")};

// The two forms of an awaited scan: an io_context that may be run by several threads takes
// the client's I/O thread; one that its thread runs alone, and has marked so, runs the
// exchange itself.
struct Form {
  const char* name;
  bool alone;
};
// "thread" leaves the context unmarked; "loop" marks it as run by its thread alone.
const Form kForms[] = {{"thread", false}, {"loop", true}};

void run_in_form(const Form& form, asio::io_context& io, std::chrono::milliseconds limit) {
  // The SoleRunner marker exists only while run_for runs; the thread form constructs none.
  std::optional<SoleRunner> sole;
  if (form.alone) sole.emplace(&io);
  io.run_for(limit);
}

using http::testing::LoopbackServer;
using http::testing::reply_text;
using http::testing::Script;

struct ScanRecord {
  std::vector<GuardVerdict> verdicts;  // the scan, then the same scan again
  bool signalled = false;
  std::size_t cached = 0;
  std::vector<std::string> requests;  // as the engine received them
};

// A new client for each call starts with an empty cache, so the two forms never share cached
// verdicts.
ScanRecord scan_twice(const Form& form, LoopbackServer& engine) {
  // The same server serves both forms, so only the requests received from this point on belong to
  // this call.
  const std::size_t asked_before = engine.requests().size();
  EngineClientOptions options;
  // A short deadline, so the five-second stall in the table's deadline case times out quickly.
  options.deadline = 300ms;
  EngineClient client(engine.url(), "key", options);
  asio::io_context io;
  ScanRecord record;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The coroutine must run on io itself in both forms; a different loop would make the
        // comparison meaningless.
        const bool on_loop = asio_detail::loop_of(co_await asio::this_coro::executor) == &io;
        EXPECT_TRUE(on_loop) << form.name;
        // The second scan of the same prompt shows whether the first verdict was cached.
        for (int i = 0; i < 2; ++i) {
          record.verdicts.push_back(
              co_await async_scan(client, kPrompt, {}, {}, asio::use_awaitable));
        }
      },
      asio::detached);
  run_in_form(form, io, 30s);
  record.signalled = client.credential_rejected().is_raised();
  record.cached = client.cache().size();
  // Counted after run_for returns, so every exchange of this call has ended.
  auto requests = engine.requests();
  record.requests.assign(requests.begin() + static_cast<std::ptrdiff_t>(asked_before),
                         requests.end());
  return record;
}

TEST(AsioScanTest, BothFormsGiveTheSameVerdictsCacheAndSignal) {
  struct Case {
    const char* name;
    Script reply;
    bool cached;  // the second scan is then answered without the engine
    bool signalled;
  };
  // Only a well-formed "block" reply is cached. A 401 raises the credential signal. The others,
  // and the five-second stall against the 300 ms deadline, neither cache nor signal.
  const Case cases[] = {
      {"block", Script{0ms, reply_text(200, R"({"decision":"block","event_id":"e1"})")}, true,
       false},
      {"not a guard reply", Script{0ms, reply_text(200, R"({"x":1})")}, false, false},
      {"credential rejected", Script{0ms, reply_text(401, "{}")}, false, true},
      {"access rule", Script{0ms, reply_text(403, R"({"error":{"code":"access_list_block"}})")},
       false, false},
      {"server error", Script{0ms, reply_text(500, "")}, false, false},
      {"deadline", Script{5s, reply_text(200, R"({"decision":"allow","event_id":"e"})")}, false,
       false},
  };
  // The stalled case's expected first verdict: fail-open with the timeout code and the unreachable
  // flag.
  GuardVerdict timed_out = fail_open_verdict_with_code(kCodeEngineTimeout);
  timed_out.engine_unreachable = true;
  for (const auto& c : cases) {
    LoopbackServer engine([&](const std::string&) { return c.reply; });
    ScanRecord thread_form = scan_twice(kForms[0], engine);
    ScanRecord loop_form = scan_twice(kForms[1], engine);
    ASSERT_EQ(thread_form.verdicts.size(), 2u) << c.name;
    EXPECT_EQ(loop_form.verdicts, thread_form.verdicts) << c.name;
    EXPECT_EQ(loop_form.signalled, c.signalled) << c.name;
    EXPECT_EQ(thread_form.signalled, c.signalled) << c.name;
    EXPECT_EQ(loop_form.cached, c.cached ? 1u : 0u) << c.name;
    EXPECT_EQ(thread_form.cached, c.cached ? 1u : 0u) << c.name;
    // A stalled engine reads one connection at a time: only answered requests compare.
    if (c.reply.stall_before == 0ms) {
      EXPECT_EQ(loop_form.requests, thread_form.requests) << c.name;
    }
    if (c.cached) {
      // The cached case sends one request; the second verdict comes from the cache.
      EXPECT_EQ(loop_form.requests.size(), 1u) << c.name;
      EXPECT_EQ(loop_form.verdicts[0].decision, "block");
    }
    if (c.reply.stall_before > 0ms) {
      // A stall longer than the deadline yields the timeout verdict, not the reply that would have
      // arrived later.
      EXPECT_EQ(loop_form.verdicts[0], timed_out);
    }
  }
}

// A callback passed with the loop runs on that loop only in the marked form; otherwise it runs on
// another thread.
TEST(AsioScanTest, OnAOneThreadLoopTheCallbackRunsOnTheLoop) {
  LoopbackServer engine([](const std::string&) {
    return Script{0ms, reply_text(200, R"({"decision":"allow","event_id":"e"})")};
  });
  for (const Form& form : kForms) {
    EngineClient client(engine.url(), "k");  // each its own cache
    asio::io_context io;
    // A promise because in the thread form the callback runs off the loop, possibly after run_for
    // returns.
    std::promise<bool> ran_on_loop;
    asio::post(io, [&] {
      client.scan_async(
          kPrompt, {}, {},
          [&](GuardVerdict) { ran_on_loop.set_value(io.get_executor().running_in_this_thread()); },
          &io);
    });
    run_in_form(form, io, 10s);
    auto on_loop = ran_on_loop.get_future();
    // Bounded wait, so a callback that never runs fails the test instead of hanging it.
    ASSERT_EQ(on_loop.wait_for(10s), std::future_status::ready) << form.name;
    EXPECT_EQ(on_loop.get(), form.alone) << form.name;
  }
}

TEST(AsioScanTest, AwaitedScanResumesOnTheCallersThread) {
  asio::io_context io;
  // A refused connection fails fast, giving the unreachable verdict without waiting out a
  // deadline.
  EngineClient client(qvn::testing::refused_url(), "k");
  std::optional<GuardVerdict> got;
  std::thread::id resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Without a SoleRunner the exchange happens on the client's thread, yet the coroutine must
        // come back to the thread running io.
        got = co_await async_scan(client, kPrompt, {}, {}, asio::use_awaitable);
        resumed_on = std::this_thread::get_id();
        // A request with nothing to send completes too (inline in the client).
        GuardVerdict empty = co_await async_scan(client, {}, {}, {}, asio::use_awaitable);
        EXPECT_EQ(empty, fail_open_verdict());
      },
      asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(got.has_value());
  // The refusal becomes fail-open with the unreachable code and flag.
  EXPECT_EQ(*got, engine_unreachable_verdict(kCodeEngineUnreachable));
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// Races a scan against a 100 ms timer on an Engine that never answers; losing the race must cancel
// the scan's transfer in both forms.
TEST(AsioScanTest, CancellingTheAwaitAbortsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  for (const Form& form : kForms) {
    asio::io_context io;
    qvn::testing::SilentListener engine;
    EngineClient client(engine.url(), "k");
    std::optional<GuardVerdict> got;
    bool timer_won = false;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
          // The awaitable || operator cancels whichever operation finishes second; index 0 is the
          // scan, index 1 the timer.
          auto result = co_await (async_scan(client, kPrompt, {}, {}, asio::use_awaitable) ||
                                  timer.async_wait(asio::use_awaitable));
          if (result.index() == 0) got = std::get<0>(result);
          timer_won = result.index() == 1;
        },
        asio::detached);
    run_in_form(form, io, 10s);
    // Well under the ten-second run, so the scan did not wait out its own deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << form.name;
    // The timer won; the scan was cancelled and completed, so the loop ran out of work.
    EXPECT_TRUE(timer_won) << form.name;
    EXPECT_FALSE(got.has_value()) << form.name;
    EXPECT_TRUE(io.stopped()) << form.name;
    // A cancelled scan neither counts as a refused credential nor leaves a cache entry.
    EXPECT_FALSE(client.credential_rejected().is_raised()) << form.name;
    EXPECT_EQ(client.cache().size(), 0u) << form.name;
  }
}

// A wait on the credential signal stays pending until the signal is raised from another thread,
// and completes at once when it was raised before.
TEST(AsioScanTest, CredentialWaitCompletesWhenRaisedOrAtOnce) {
  asio::io_context io;
  EngineClient client(qvn::testing::refused_url(), "k");
  int woken = 0;
  auto wait = [&]() -> asio::awaitable<void> {
    co_await async_wait_credential_rejected(client.credential_rejected(), asio::use_awaitable);
    ++woken;
  };
  asio::co_spawn(io, wait(), asio::detached);
  // Runs long enough to show that the waiter stays suspended while nothing is raised.
  io.run_for(20ms);
  EXPECT_EQ(woken, 0);
  // Raised from a separate thread to show that waking the waiter reaches across threads into io.
  std::thread([&] { client.mark_credential_rejected(); }).join();
  // run_for ran out of work and stopped the context; restart lets it run again.
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(woken, 1);

  // A new wait on a signal already raised completes without a further raise.
  asio::co_spawn(io, wait(), asio::detached);  // already raised
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(woken, 2);
}

// A pending wait cancelled through its slot completes with operation_aborted, and a later raise
// must not run it again.
TEST(AsioScanTest, CredentialWaitCanBeCancelled) {
  asio::io_context io;
  CredentialSignal signal;
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> result;
  // The handler is bound to io, so it runs inside io's run_for, where result is checked
  // afterwards.
  async_wait_credential_rejected(
      signal, asio::bind_cancellation_slot(
                  cancel.slot(),
                  asio::bind_executor(io, [&](boost::system::error_code ec) { result = ec; })));
  // Posted so that the cancel is emitted after the wait has been registered.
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
