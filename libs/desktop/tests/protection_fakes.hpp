// Fakes for the protection tests: probes and an agent runner driven by the test, an
// autostart entry in memory, a host that records what the shell showed, a clock that
// hands every sleep to the test, a throwaway HOME, and a protection switch over these fakes.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qvnimbrel/desktop/agent_runner.hpp"
#include "qvnimbrel/desktop/autostart.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/testing/environment.hpp"

namespace qvn::desktop::testing {

using namespace std::chrono_literals;

// HOME in a fresh directory, XDG_CONFIG_HOME unset, for the life of the object.
using TempHome = qvn::testing::ScopedHome;

class FakeProbes final : public PortProbes {
 public:
  std::atomic<bool> proxy{false};
  std::atomic<bool> pac{false};
  void set(bool proxy_up, bool pac_up) {
    proxy = proxy_up;
    pac = pac_up;
  }
  bool proxy_listening() override { return proxy.load(); }
  intercept::AgentPortsProbe agent_ports() override { return {proxy.load(), pac.load()}; }
};

// What the interception check answers; no service at all until the test sets one.
class FakeCoverage {
 public:
  void set(intercept::Coverage coverage) {
    std::lock_guard lock(mutex_);
    coverage_ = std::move(coverage);
  }
  intercept::Coverage get() {
    std::lock_guard lock(mutex_);
    return coverage_;
  }

 private:
  std::mutex mutex_;
  intercept::Coverage coverage_;
};

// Each run asks `script` for its outcome (success by default); `gate`, when set, holds the
// run until it is opened or the run's stop token is requested.
class FakeRunner final : public AgentRunner {
 public:
  std::function<Result<void>(const AgentCommand&)> script = [](const AgentCommand&) {
    return Result<void>();
  };

  Result<void> run(const AgentCommand& command, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    calls_.push_back(command.args);
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return !gated_; });
    --running_;
    changed_.notify_all();
    if (stop.stop_requested()) return Error(std::string(kAgentRunAbandoned));
    lock.unlock();
    return script(command);
  }

  void close_gate() {
    std::lock_guard lock(mutex_);
    gated_ = true;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gated_ = false;
    changed_.notify_all();
  }
  // Waits until `count` runs are inside run().
  void wait_running(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ >= count; });
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::vector<std::string>> calls_;
  int running_ = 0;
  bool gated_ = false;
};

class FakeAutostart final : public Autostart {
 public:
  bool registered = false;
  bool fail_enable = false;
  std::vector<std::string> calls;
  Result<bool> is_enabled() override {
    calls.push_back("is_enabled");
    return registered;
  }
  Result<void> enable() override {
    calls.push_back("enable");
    if (fail_enable) return Error("read-only folder");
    registered = true;
    return {};
  }
  Result<void> disable() override {
    calls.push_back("disable");
    registered = false;
    return {};
  }
};

// Every call of the host as one line: "tray 1", "busy Connecting…", "notify T|B",
// "surface none".
class RecordingHost final : public Host {
 public:
  void refresh_tray(Health health) override { add("tray " + std::to_string(int(health))); }
  void set_toggle_busy(std::string text) override { add("busy " + text); }
  void show_notification(std::string title, std::string body) override {
    add("notify " + title + "|" + body);
  }
  void surface_main_window(std::optional<std::string> section) override {
    add("surface " + section.value_or("none"));
  }
  void emit(std::string event, Json, EventTarget) override { add("emit " + event); }
  std::optional<MainWindowState> main_window_state() override { return std::nullopt; }
  Result<void> open_url(std::string) override { return ok(); }
  void exit_app(int code) override { add("exit " + std::to_string(code)); }
  Result<void> restart() override { return Error("not here"); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A clock whose every sleep waits for the test: next_sleep() returns the duration the
// loop asked for, and wake() ends that sleep as if the time had passed.
class SteppingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return {}; }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_));
  }
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    std::uint64_t id = next_id_++;
    pending_.push_back({id, duration});
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return woken_.count(id) != 0; });
    if (woken_.erase(id) != 0) return true;
    std::erase_if(pending_, [&](const Sleep& sleep) { return sleep.id == id; });
    changed_.notify_all();
    return false;
  }

  // The oldest pending sleep's duration, once a loop sleeps (none after `limit`).
  std::optional<std::chrono::nanoseconds> next_sleep(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !pending_.empty(); })) return std::nullopt;
    return pending_.front().duration;
  }
  // Ends the oldest pending sleep as if its time had passed.
  void wake() {
    std::lock_guard lock(mutex_);
    elapsed_ += pending_.front().duration;
    woken_.insert(pending_.front().id);
    pending_.pop_front();
    changed_.notify_all();
  }
  std::chrono::nanoseconds elapsed() {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  struct Sleep {
    std::uint64_t id;
    std::chrono::nanoseconds duration;
  };
  std::deque<Sleep> pending_;
  std::set<std::uint64_t> woken_;
  std::uint64_t next_id_ = 0;
  std::chrono::nanoseconds elapsed_{0};
};

// A protection switch over fake probes, runner and autostart entry, in a throwaway HOME,
// that never counts as run from the build tree.
struct SwitchFixture {
  SwitchFixture() {
    ProtectionSeams seams;
    seams.probes = &probes;
    seams.runner = &runner;
    seams.autostart = &autostart;
    seams.from_build_tree = [] { return false; };
    seams.clear_unserved_setting = [this] {
      ++clear_calls;
      return clear_answer;
    };
    seams.intercept_status = &intercept_status;
    protection = std::make_unique<ProtectionSwitch>(runtime, seams);
  }

  SystemClock real_clock;
  Runtime runtime{real_clock};
  TempHome home;
  FakeProbes probes;
  FakeRunner runner;
  FakeAutostart autostart;
  // The interception check never looks at this machine's desktop or trust store.
  FakeCoverage coverage;
  InterceptStatusCache intercept_status{[this] { return coverage.get(); }, runtime};
  // The desktop setting is never touched here: the turn-off of a setting left naming this
  // user's PAC address counts its calls and answers `clear_answer`.
  std::atomic<int> clear_calls{0};
  Result<bool> clear_answer = true;
  std::unique_ptr<ProtectionSwitch> protection;
};

}  // namespace qvn::desktop::testing
