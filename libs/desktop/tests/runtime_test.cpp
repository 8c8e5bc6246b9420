#include "qvnimbrel/desktop/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "qvnimbrel/testing/thread_limit.hpp"

namespace qvn::desktop {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunsEveryJobOnItsThreads) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(3);
    for (int i = 0; i < 50; ++i) pool.post([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(BlockingPool, TheRuntimesPoolRunsEightJobsAtOnce) {
  // Eight jobs that each wait for all eight only finish when eight threads serve them. The
  // jobs share the state by ownership: the last one may still be unlocking the mutex or
  // leaving set_value() when the test returns.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    int finished = 0;
    std::promise<void> all_done;
  };
  auto meeting = std::make_shared<Meeting>();
  auto all_done = meeting->all_done.get_future();
  SystemClock clock;
  Runtime runtime(clock);
  for (std::size_t i = 0; i < kBlockingPoolThreads; ++i) {
    runtime.run_blocking([meeting] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->cv.notify_all();
      meeting->cv.wait(lock,
                       [&] { return meeting->arrived == static_cast<int>(kBlockingPoolThreads); });
      if (++meeting->finished == static_cast<int>(kBlockingPoolThreads)) {
        meeting->all_done.set_value();
      }
    });
  }
  EXPECT_EQ(all_done.wait_for(120s), std::future_status::ready);
}

TEST(ManualClock, SleeperWakesOnAdvanceOrStop) {
  ManualClock clock;
  std::stop_source stop;
  std::promise<bool> first;
  std::thread sleeper([&] { first.set_value(clock.sleep_for(5s, stop.get_token())); });
  clock.wait_for_sleepers(1);
  clock.advance(4s);
  auto result = first.get_future();
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_TRUE(result.get());
  sleeper.join();

  std::promise<bool> second;
  std::thread stopped([&] { second.set_value(clock.sleep_for(1h, stop.get_token())); });
  clock.wait_for_sleepers(1);
  stop.request_stop();
  EXPECT_FALSE(second.get_future().get());
  stopped.join();
  EXPECT_EQ(clock.steady_now().time_since_epoch(), 5s);
  // A token stopped before the sleep returns at once.
  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
}

TEST(SystemClock, StopEndsASleepEarly) {
  std::stop_source stop;
  stop.request_stop();
  SystemClock clock;
  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
  EXPECT_TRUE(clock.sleep_for(1ms, std::stop_token{}));
}

TEST(GuiDispatch, RunsInlineWithoutADispatcher) {
  SystemClock clock;
  Runtime runtime(clock);
  bool ran = false;
  runtime.run_on_gui([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The runtime's end stops its tasks and joins every one of them, also those that tasks
// start while it ends; a task sees its name and the runtime's stop token.
TEST(TaskRunner, TheRuntimesEndStopsAndJoinsEveryTask) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> names;
    int ended = 0;
  };
  auto seen = std::make_shared<Seen>();
  ManualClock clock;
  {
    Runtime runtime(clock);
    auto loop = [&runtime, seen](std::stop_token stop) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(seen->mutex);
        seen->names.emplace_back(name);
      }
      runtime.clock().sleep_for(std::chrono::hours(1), stop);
      // A task started while the runtime ends runs and is joined too.
      runtime.start_task("late", [seen](std::stop_token late) {
        std::lock_guard lock(seen->mutex);
        seen->ended += late.stop_requested() ? 1 : 100;
      });
      std::lock_guard lock(seen->mutex);
      ++seen->ended;
    };
    ASSERT_TRUE(runtime.start_task("a-name-longer-than-fifteen", loop));
    ASSERT_TRUE(runtime.start_task("second", loop));
    clock.wait_for_sleepers(2);
    EXPECT_FALSE(runtime.wait_for_tasks(10ms));
  }
  std::lock_guard lock(seen->mutex);
  std::sort(seen->names.begin(), seen->names.end());
  EXPECT_EQ(seen->names, (std::vector<std::string>{"a-name-longer-t", "second"}));
  EXPECT_EQ(seen->ended, 4);
}

// Exits 0 when a task that gets no thread (the process limit reached) is released without
// running and leaves no running task behind for the shutdown to wait on.
[[noreturn]] void start_a_task_past_the_thread_limit() {
  using testing::fail_child;
  SystemClock clock;
  Runtime runtime(clock);
  testing::refuse_new_threads();
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> seen = owned;
  bool ran = false;
  if (runtime.start_task("no-thread",
                         [owned = std::move(owned), &ran](std::stop_token) { ran = true; })) {
    fail_child("the task counts as started");
  }
  if (ran) fail_child("the task ran");
  if (!seen.expired()) fail_child("the task's body was kept");
  if (!runtime.wait_for_tasks(0ms)) fail_child("the task still counts as running");
  ::_exit(0);
}

TEST(StartTaskDeathTest, NoThreadReleasesTheBodyAndTheCount) {
  EXPECT_EXIT(start_a_task_past_the_thread_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvn::desktop
