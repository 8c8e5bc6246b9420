#include "qvnimbrel/desktop/intercept_status.hpp"

#include <condition_variable>
#include <mutex>

#include "qvnimbrel/intercept/desktop.hpp"

namespace qvn::desktop {

namespace {

using intercept::Coverage;

// One run of the check. Its result reaches the caller that started it even when a reset
// keeps it out of the cache.
struct Round {
  bool done = false;
  Coverage result;
};

struct Stored {
  Coverage coverage;
  std::chrono::steady_clock::time_point at;
};

}  // namespace

struct InterceptStatusCache::State {
  Check check;
  Inputs inputs;
  Runtime* runtime;
  Clock* clock;
  std::chrono::milliseconds wait_limit;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Stored> stored;
  std::uint64_t reset_count = 0;
  std::size_t waiting = 0;
  std::shared_ptr<Round> running;  // set exactly while a check runs
  std::uint64_t check_count = 0;
  // The inputs changed after the last check began: no stored result stands for them.
  bool inputs_changed = false;
  // The inputs could not be watched at the last ask.
  bool unwatched = true;

  // Asks the inputs what changed since the last ask; called with the mutex held.
  void poll_inputs() {
    if (!inputs) return;
    switch (inputs()) {
      case WatchNews::unchanged:
        unwatched = false;
        break;
      case WatchNews::changed:
        unwatched = false;
        inputs_changed = true;
        break;
      case WatchNews::unwatched:
        unwatched = true;
        break;
    }
  }

  bool fresh(const Stored& result) {
    auto age = clock->steady_now() - result.at;
    if (age < std::chrono::steady_clock::duration::zero()) age = {};
    return age < kInterceptStatusFresh;
  }

  // Ends a round: called by the check's thread only, so a caller that stopped waiting
  // never clears the flag of a check still running.
  static void finish(const std::shared_ptr<State>& self, const std::shared_ptr<Round>& round,
                     std::uint64_t noted_resets, Coverage result) {
    std::lock_guard lock(self->mutex);
    round->done = true;
    round->result = result;
    if (self->running == round) self->running.reset();
    if (self->reset_count == noted_resets) {
      // Dated after the check, not before it.
      self->stored = Stored{std::move(result), self->clock->steady_now()};
    }
    self->changed.notify_all();
  }

  // Starts a round as a task; called with the mutex held. A check is not put on the
  // blocking pool: the callers waiting for it are often pool jobs themselves.
  static std::shared_ptr<Round> start(const std::shared_ptr<State>& self) {
    auto round = std::make_shared<Round>();
    self->running = round;
    ++self->check_count;
    // What changed until now is read by this check; a change from now on is news.
    self->poll_inputs();
    self->inputs_changed = false;
    const std::uint64_t noted = self->reset_count;
    auto body = [self, round, noted](std::stop_token) {
      finish(self, round, noted, self->check());
    };
    if (!self->runtime->start_task("intercept-check", std::move(body))) {
      // No thread to be had: the round ends empty rather than never.
      round->done = true;
      self->running.reset();
      self->changed.notify_all();
    }
    return round;
  }
};

InterceptStatusCache::InterceptStatusCache(Check check, Runtime& runtime,
                                           std::chrono::milliseconds wait_limit, Inputs inputs)
    : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->inputs = std::move(inputs);
  state_->runtime = &runtime;
  state_->clock = &runtime.clock();
  state_->wait_limit = wait_limit;
}

Coverage InterceptStatusCache::snapshot(bool cached_only) {
  if (cached_only) {
    std::lock_guard lock(state_->mutex);
    return state_->stored ? state_->stored->coverage : Coverage{};
  }
  return ask(std::nullopt);
}

Coverage InterceptStatusCache::snapshot_at_rest(const intercept::AgentPortsProbe& ports) {
  return ask(ports);
}

Coverage InterceptStatusCache::ask(std::optional<intercept::AgentPortsProbe> rest_ports) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  auto stored_or_empty = [&s] { return s.stored ? s.stored->coverage : Coverage{}; };
  s.poll_inputs();
  // The window's polls take a result up to 10 s old; the loops at rest take one for as long
  // as nothing it was learned from changed, the ports it saw included.
  auto usable = [&](const Stored& stored) {
    if (s.inputs_changed) return false;
    if (!rest_ports) return s.fresh(stored);
    if (stored.coverage.proxy_listening != rest_ports->proxy_listening ||
        stored.coverage.pac_serving != rest_ports->pac_serving) {
      return false;
    }
    return !s.unwatched || s.fresh(stored);
  };

  const auto deadline = std::chrono::steady_clock::now() + s.wait_limit;
  std::shared_ptr<Round> mine;
  for (;;) {
    if (mine) {
      if (mine->done) return mine->result;
    } else {
      if (s.stored && usable(*s.stored)) return s.stored->coverage;
      if (s.running) {
        // Another caller checks: a stale result now, or wait for theirs.
        if (s.stored) return s.stored->coverage;
      } else {
        mine = State::start(state_);
        continue;
      }
    }
    ++s.waiting;
    const auto woke = s.changed.wait_until(lock, deadline);
    --s.waiting;
    if (woke == std::cv_status::timeout) {
      if (mine && mine->done) return mine->result;
      return stored_or_empty();
    }
    if (!mine && s.stored) return s.stored->coverage;
  }
}

void InterceptStatusCache::reset() {
  std::lock_guard lock(state_->mutex);
  state_->stored.reset();
  ++state_->reset_count;
}

std::uint64_t InterceptStatusCache::checks() {
  std::lock_guard lock(state_->mutex);
  return state_->check_count;
}

std::uint64_t InterceptStatusCache::resets() {
  std::lock_guard lock(state_->mutex);
  return state_->reset_count;
}

bool InterceptStatusCache::probing() {
  std::lock_guard lock(state_->mutex);
  return state_->running != nullptr;
}

std::size_t InterceptStatusCache::waiting_callers() {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

Coverage check_user_interception() {
  return intercept::coverage(intercept::user_intercept_targets());
}

InterceptStatusCache::Check user_interception_check() {
  struct Learned {
    std::mutex mutex;
    std::optional<intercept::DesktopKind> kind;
  };
  return [learned = std::make_shared<Learned>()] {
    intercept::DesktopKind kind;
    {
      std::lock_guard lock(learned->mutex);
      if (!learned->kind || !learned->kind->settled()) {
        learned->kind = intercept::learn_desktop_kind();
      }
      kind = *learned->kind;
    }
    return intercept::coverage(intercept::user_intercept_targets(), kind);
  };
}

std::optional<std::string> intercept_status_text(const Coverage& coverage) {
  std::size_t covered = 0;
  for (const auto& service : coverage.services) covered += service.covered ? 1 : 0;
  // With no service covered, the text says what is missing only where a service was found.
  if (!coverage.ca_trusted || coverage.services.empty()) return std::nullopt;
  if (!coverage.pac_serving) {
    return "the PAC server is not running, so this computer is sending AI traffic directly";
  }
  if (!coverage.proxy_listening) return "the inspection proxy is not running";
  if (covered < coverage.services.size()) {
    std::string names;
    for (const auto& service : coverage.services) {
      if (service.covered) continue;
      if (!names.empty()) names += ", ";
      names += service.service;
    }
    return "not covering " + names;
  }
  return std::nullopt;
}

}  // namespace qvn::desktop
