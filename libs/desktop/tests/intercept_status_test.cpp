/*
 * Exercises the cache of the last interception check: how long a result is reused, one running
 * check shared by several callers, a stale result served while another caller refreshes, a result
 * dropped when a reset falls during its check, a bounded wait on a hung check, and the at-rest
 * rule driven by watch news and live ports. A manual clock moves time, and a gated check lets a
 * test hold a check open at a chosen point. The last test fixes which status message wins.
 */
#include "qvnimbrel/desktop/intercept_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace qvn::desktop {
namespace {

using namespace std::chrono_literals;
using intercept::Coverage;

// One covered service and both ports up; only CA trust varies, which lets a test tell an older
// result from a newer one.
Coverage covered(bool ca) {
  Coverage c;
  c.ca_trusted = ca;
  c.services = {{"gnome", true}};
  c.proxy_listening = true;
  c.pac_serving = true;
  return c;
}

// A check that counts its calls and, while closed, blocks until the test opens it.
struct GatedCheck {
  // State shared by the test thread and the check's thread, all under the one mutex; running
  // counts checks blocked at the gate.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int calls = 0;
    int running = 0;
    Coverage result = covered(true);
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  InterceptStatusCache::Check function() const {
    return [s = shared] {
      std::unique_lock lock(s->mutex);
      ++s->calls;
      ++s->running;
      s->changed.notify_all();
      // Counting and notifying before blocking lets wait_running see that the check has started
      // even while the gate stays closed.
      s->changed.wait(lock, [&] { return s->open; });
      --s->running;
      return s->result;
    };
  }
  void close() { set_open(false); }
  void open() { set_open(true); }
  void set_open(bool value) {
    std::lock_guard lock(shared->mutex);
    shared->open = value;
    shared->changed.notify_all();
  }
  void wait_running(int count) {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->running >= count; });
  }
  int calls() {
    std::lock_guard lock(shared->mutex);
    return shared->calls;
  }
  void set_result(Coverage c) {
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(c);
  }
};

bool same(const Coverage& a, const Coverage& b) {
  return intercept::coverage_to_json(a) == intercept::coverage_to_json(b);
}

void wait_idle(InterceptStatusCache& cache) {
  // Polls at most 2000 times 5 ms, about 10 s, for the background check to finish before
  // asserting.
  for (int i = 0; i < 2000 && cache.probing(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(cache.probing());
}

TEST(InterceptStatusCache, ReusesAResultYoungerThanTenSeconds) {
  ManualClock clock;
  Runtime runtime(clock);
  GatedCheck check;
  InterceptStatusCache cache(check.function(), runtime);
  EXPECT_TRUE(same(cache.snapshot(false), covered(true)));
  // At 9.9 s the stored result is still fresh; the next 100 ms brings its age to 10 s and forces a
  // second check.
  clock.advance(9900ms);
  cache.snapshot(false);
  EXPECT_EQ(check.calls(), 1);
  clock.advance(100ms);
  cache.snapshot(false);
  EXPECT_EQ(check.calls(), 2);
}

TEST(InterceptStatusCache, CachedOnlyNeverChecksAndIsEmptyAfterAReset) {
  ManualClock clock;
  Runtime runtime(clock);
  GatedCheck check;
  InterceptStatusCache cache(check.function(), runtime);
  // A cached-only ask returns an empty coverage before any check, and again after a reset, rather
  // than running a check.
  EXPECT_TRUE(same(cache.snapshot(true), Coverage{}));
  cache.snapshot(false);
  clock.advance(1h);
  EXPECT_TRUE(same(cache.snapshot(true), covered(true)));  // whatever its age
  cache.reset();
  EXPECT_TRUE(same(cache.snapshot(true), Coverage{}));
  EXPECT_EQ(check.calls(), 1);
  EXPECT_EQ(cache.resets(), 1u);
}

TEST(InterceptStatusCache, TwoCallersWithoutAResultShareOneCheck) {
  ManualClock clock;
  Runtime runtime(clock);
  GatedCheck check;
  check.close();
  InterceptStatusCache cache(check.function(), runtime);
  auto first = std::async(std::launch::async, [&] { return cache.snapshot(false); });
  check.wait_running(1);
  auto second = std::async(std::launch::async, [&] { return cache.snapshot(false); });
  // Both wait for the one check before it may end.
  for (int i = 0; i < 10000 && cache.waiting_callers() < 2; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // Both callers must be waiting on the single running check before the gate opens; otherwise the
  // second could start its own check after the first finished.
  EXPECT_EQ(cache.waiting_callers(), 2u);
  check.open();
  EXPECT_TRUE(same(first.get(), covered(true)));
  EXPECT_TRUE(same(second.get(), covered(true)));
  EXPECT_EQ(check.calls(), 1);
}

TEST(InterceptStatusCache, AStaleResultIsServedAtOnceWhileAnotherCallerChecks) {
  ManualClock clock;
  Runtime runtime(clock);
  GatedCheck check;
  InterceptStatusCache cache(check.function(), runtime);
  cache.snapshot(false);
  clock.advance(10s);
  check.close();
  check.set_result(covered(false));
  auto checking = std::async(std::launch::async, [&] { return cache.snapshot(false); });
  check.wait_running(1);
  // The caller arriving while a refresh runs gets the 10 s old result at once; only the caller
  // that started the check waits for covered(false).
  EXPECT_TRUE(same(cache.snapshot(false), covered(true)));  // the stale one, no wait
  check.open();
  EXPECT_TRUE(same(checking.get(), covered(false)));
  EXPECT_EQ(check.calls(), 2);
}

TEST(InterceptStatusCache, AResetDuringACheckKeepsItsResultOutOfTheCache) {
  ManualClock clock;
  Runtime runtime(clock);
  GatedCheck check;
  check.close();
  InterceptStatusCache cache(check.function(), runtime);
  auto checking = std::async(std::launch::async, [&] { return cache.snapshot(false); });
  check.wait_running(1);
  cache.reset();
  check.open();
  EXPECT_TRUE(same(checking.get(), covered(true)));  // its caller still gets it
  // The check began before the reset, so its result goes back to its own caller but is not stored,
  // and the next full ask checks again.
  EXPECT_TRUE(same(cache.snapshot(true), Coverage{}));
  cache.snapshot(false);
  EXPECT_EQ(check.calls(), 2);
}

TEST(InterceptStatusCache, AHungCheckBoundsTheWaitAndIsNotStartedTwice) {
  ManualClock clock;
  Runtime runtime(clock);
  GatedCheck check;
  check.close();
  InterceptStatusCache cache(check.function(), runtime, 100ms);
  // With the gate closed the 100 ms bound expires and the caller gets an empty coverage; the
  // second ask sees the check still running and starts none.
  EXPECT_TRUE(same(cache.snapshot(false), Coverage{}));
  EXPECT_TRUE(cache.probing());  // only the check's own thread clears the flag
  EXPECT_TRUE(same(cache.snapshot(false), Coverage{}));
  EXPECT_EQ(check.calls(), 1);
  check.open();
  wait_idle(cache);
  // The late result is stored by the reset rule.
  EXPECT_TRUE(same(cache.snapshot(true), covered(true)));
}

// At rest a stored result stands for as long as nothing it was learned from changed: the
// watched inputs, the ports the caller probed, or (with nothing watched) its 10 s.
TEST(InterceptStatusCache, AtRestChecksOnlyWhenWhatItReadsChanged) {
  ManualClock clock;
  Runtime runtime(clock);
  GatedCheck check;
  std::mutex news_mutex;
  WatchNews news = WatchNews::changed;  // a watch's first answer
  auto inputs = [&] {
    std::lock_guard lock(news_mutex);
    return std::exchange(news, WatchNews::unchanged);
  };
  auto tell = [&](WatchNews next) {
    std::lock_guard lock(news_mutex);
    news = next;
  };
  // The inputs function hands over the pending watch news and clears it to unchanged, as a watch
  // polled once per ask would.
  InterceptStatusCache cache(check.function(), runtime, kInterceptCheckWait, inputs);
  const intercept::AgentPortsProbe up{true, true};
  EXPECT_TRUE(same(cache.snapshot_at_rest(up), covered(true)));
  EXPECT_EQ(check.calls(), 1);
  // An hour at rest: no check.
  for (int i = 0; i < 720; ++i) {
    // 720 steps of 5 s make one hour; with no watch news and unchanged ports the first result
    // keeps standing.
    clock.advance(5s);
    cache.snapshot_at_rest(up);
  }
  EXPECT_EQ(check.calls(), 1);

  struct Step {
    const char* what;
    WatchNews news;
    intercept::AgentPortsProbe ports;
    int checks;  // after the step
  };
  const Step steps[] = {
      {"a watched file changed", WatchNews::changed, up, 2},
      {"nothing since", WatchNews::unchanged, up, 2},
      {"the PAC server went away", WatchNews::unchanged, {true, false}, 3},
      {"still away", WatchNews::unchanged, {true, false}, 3},
      {"both back", WatchNews::unchanged, up, 4},
      // The watch is lost: a result stands for 10 s, as for the window.
      {"unwatched, fresh", WatchNews::unwatched, up, 4},
  };
  for (const Step& step : steps) {
    // Each new result records its step's ports, so a later step with the same ports matches it:
    // "still away" sees the PAC server down both in the result and live, and checks nothing.
    check.set_result([&] {
      Coverage c = covered(true);
      c.proxy_listening = step.ports.proxy_listening;
      c.pac_serving = step.ports.pac_serving;
      return c;
    }());
    tell(step.news);
    cache.snapshot_at_rest(step.ports);
    EXPECT_EQ(check.calls(), step.checks) << step.what;
  }
  // Unwatched, a result falls back to the 10 s age rule, so advancing 10 s brings the fifth check.
  clock.advance(10s);
  tell(WatchNews::unwatched);
  cache.snapshot_at_rest(up);
  EXPECT_EQ(check.calls(), 5) << "unwatched, 10 s old";

  // A reset (the shell's own change) empties the cache: the next ask checks at once. A change
  // the window's check already read is no news to the loops.
  cache.reset();
  cache.snapshot_at_rest(up);
  EXPECT_EQ(check.calls(), 6);
  tell(WatchNews::changed);
  clock.advance(10s);
  // The full ask checks here after 10 s and takes the pending change as read, so the at-rest ask
  // that follows adds none and the count stays at 7.
  cache.snapshot(false);
  cache.snapshot_at_rest(up);
  EXPECT_EQ(check.calls(), 7);
  EXPECT_EQ(cache.checks(), 7u);
}

// A change seen while another caller's check runs is not taken as read by that check.
TEST(InterceptStatusCache, AChangeDuringACheckBringsOneMore) {
  ManualClock clock;
  Runtime runtime(clock);
  GatedCheck check;
  std::atomic<bool> changed{true};
  InterceptStatusCache cache(check.function(), runtime, kInterceptCheckWait, [&] {
    return changed.exchange(false) ? WatchNews::changed : WatchNews::unchanged;
  });
  const intercept::AgentPortsProbe up{true, true};
  cache.snapshot_at_rest(up);
  changed = true;
  check.close();
  auto checking = std::async(std::launch::async, [&] { return cache.snapshot_at_rest(up); });
  check.wait_running(1);
  // A second change arrives while check 2 runs; it is not taken as read by check 2, so the first
  // ask after that check ends makes check 3, and the next ask makes none.
  changed = true;
  cache.snapshot_at_rest(up);  // the stored result, at once
  check.open();
  checking.get();
  wait_idle(cache);
  cache.snapshot_at_rest(up);
  EXPECT_EQ(check.calls(), 3);
  cache.snapshot_at_rest(up);
  EXPECT_EQ(check.calls(), 3);
}

// Cases pin the precedence: no text for an untrusted CA or when no service is reported; with both
// ports down the PAC message beats an uncovered service; with only the proxy down, the proxy
// message; otherwise uncovered services are named, joined by commas, even when another service is
// covered.
TEST(InterceptStatusText, FirstRuleThatApplies) {
  auto make = [](bool ca, std::vector<intercept::ServiceCoverage> services, bool proxy, bool pac) {
    Coverage c;
    c.ca_trusted = ca;
    c.services = std::move(services);
    c.proxy_listening = proxy;
    c.pac_serving = pac;
    return c;
  };
  const std::string pac_text =
      "the PAC server is not running, so this computer is sending AI traffic directly";
  struct Case {
    Coverage coverage;
    std::optional<std::string> text;
  } cases[] = {
      {make(false, {{"gnome", true}}, false, false), std::nullopt},
      {make(true, {{"gnome", false}}, true, true), "not covering gnome"},
      {make(true, {{"gnome", false}}, false, false), pac_text},
      {make(true, {}, true, true), std::nullopt},
      {make(true, {}, false, false), std::nullopt},
      {make(true, {{"gnome", true}}, false, false), pac_text},
      {make(true, {{"gnome", true}}, false, true), "the inspection proxy is not running"},
      {make(true, {{"gnome", false}, {"env", true}}, true, true), "not covering gnome"},
      {make(true, {{"gnome", false}, {"kde", false}, {"env", true}}, true, true),
       "not covering gnome, kde"},
      {make(true, {{"gnome", true}, {"env", true}}, true, true), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intercept_status_text(c.coverage), c.text)
        << intercept::coverage_to_json(c.coverage).dump();
  }
}

}  // namespace
}  // namespace qvn::desktop
