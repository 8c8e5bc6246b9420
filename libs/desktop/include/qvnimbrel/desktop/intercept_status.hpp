// The shell's cached interception status. The coverage check runs external tools and
// probes the agent's ports, so at most one check runs in the process at a time and its
// result is kept: for the window's polls, 10 s; for the loops that run while nobody looks,
// until what the check reads changes (the desktop setting's files, the NSS databases, the
// agent's ports), which the cache learns of from a watch instead of from the tools. Every
// run of the agent program for a protection change and every surfacing of the main window
// empties the cache, so the next status snapshot that may check does so afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qvnimbrel/desktop/file_watch.hpp"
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
  // Whether what the check reads changed since the last ask (a FileWatch's poll).
  using Inputs = std::function<WatchNews()>;

  // `check` runs as a task of `runtime` ("intercept-check"); the runtime's clock dates the
  // stored results. The runtime outlives the cache. Without `inputs` nothing is watched,
  // and a result kept for the loops is 10 s old at most, as for the window.
  InterceptStatusCache(Check check, Runtime& runtime,
                       std::chrono::milliseconds wait_limit = kInterceptCheckWait,
                       Inputs inputs = {});

  // cached_only: the stored result whatever its age, or the empty Coverage; never checks
  // and never waits. Otherwise a fresh stored result, a stale one while another caller's
  // check runs, or the result of a check (waited for at most the wait limit; past it the
  // stored result, stale or not, or the empty Coverage).
  intercept::Coverage snapshot(bool cached_only);
  // For the loops that keep the tray current: the stored result while nothing it was
  // learned from changed, so that nothing runs at rest. A check runs (waited for as by
  // snapshot(false)) when there is no stored result, when the inputs changed since the last
  // check began, when `ports` (probed by the caller just now) differ from the stored ones,
  // or, while the inputs are not watched, when the stored result is 10 s old.
  intercept::Coverage snapshot_at_rest(const intercept::AgentPortsProbe& ports);
  // How many checks were started (for tests that count them).
  std::uint64_t checks();
  // Drops the stored result and counts the reset; a check running now is not stored.
  void reset();
  std::uint64_t resets();
  // A check is running (for tests that wait for a hung check to end).
  bool probing();
  // How many callers wait for a check's result right now (for tests that let a check end
  // only once a given caller waits for it).
  std::size_t waiting_callers();

 private:
  // A stored result for the window (no ports) or for the loops (the ports they probed).
  intercept::Coverage ask(std::optional<intercept::AgentPortsProbe> rest_ports);

  struct State;
  std::shared_ptr<State> state_;
};

// The real check: coverage(user_intercept_targets()).
intercept::Coverage check_user_interception();
// The same, the desktop's kind learned at its first run and kept for the session (until a
// detection that saw no failing tool), so that each later check runs only the programs that
// read the settings.
InterceptStatusCache::Check user_interception_check();

// The one-line explanation of an interception that does not fully work, first rule that
// applies: CA untrusted or no service found: none; PAC server down; proxy down; some or all
// services not covered ("not covering gnome, kde"); else none.
std::optional<std::string> intercept_status_text(const intercept::Coverage& coverage);

}  // namespace qvn::desktop
