// The shell's cached interception status. The coverage check runs external tools and
// probes the agent's ports, so its last result is kept for 10 s and at most one check runs
// in the process at a time. Every run of the agent program for a protection change and
// every surfacing of the main window empties the cache, so the next status snapshot that
// may check does so afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/intercept/coverage.hpp"

namespace qvn::desktop {

// A stored result younger than this is handed out without a check.
inline constexpr std::chrono::seconds kInterceptStatusFresh{10};
// The longest a caller waits for a running check, its own or another caller's.
inline constexpr std::chrono::seconds kInterceptCheckWait{15};

class InterceptStatusCache {
 public:
  using Check = std::function<intercept::Coverage()>;

  // `check` runs as a task of `runtime` ("intercept-check"); the runtime's clock dates the
  // stored results. The runtime outlives the cache.
  InterceptStatusCache(Check check, Runtime& runtime,
                       std::chrono::milliseconds wait_limit = kInterceptCheckWait);

  // cached_only: the stored result whatever its age, or the empty Coverage; never checks
  // and never waits. Otherwise a fresh stored result, a stale one while another caller's
  // check runs, or the result of a check (waited for at most the wait limit; past it the
  // stored result, stale or not, or the empty Coverage).
  intercept::Coverage snapshot(bool cached_only);
  // Drops the stored result and counts the reset; a check running now is not stored.
  void reset();
  std::uint64_t resets();
  // A check is running (for tests that wait for a hung check to end).
  bool probing();
  // How many callers wait for a check's result right now (for tests that let a check end
  // only once a given caller waits for it).
  std::size_t waiting_callers();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The real check: coverage(user_intercept_targets()).
intercept::Coverage check_user_interception();

// The CA is trusted and the check found desktop services, yet none of them routes to this
// user's PAC script: no traffic is inspected, whatever the ports say.
bool no_service_routed(const intercept::Coverage& coverage);

// The one-line explanation of an interception that does not fully work, first rule that
// applies: CA untrusted or no service found: none; PAC server down; proxy down; some or all
// services not covered ("not covering gnome, kde"); else none.
std::optional<std::string> intercept_status_text(const intercept::Coverage& coverage);

}  // namespace qvn::desktop
