// What `qvshell-probe script` hands to its steps: the headless host, the page's command
// dispatcher, whole-line output, and the count of work that {"wait":true} and the end of
// input wait for. Step kinds other than "invoke", "sleep" and "wait" register themselves
// with a static ScriptStep in their own probe_*.cpp file, keyed by the step's first key.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/desktop/account.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/ipc.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/removal.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/desktop/tray_model.hpp"

namespace qvn::shell_probe {

// The probe's account settings: the build's, with what this test program's environment
// sets in their place.
desktop::AccountSettings probe_account_settings();

// The probe's own runtime (first, on the real clock), tray state, protection switch,
// supervisor, removal and account settings, as the shell owns its: the page's commands and
// the script's steps reach these. One per verb run; the probe ends with _Exit and so never
// destroys it while tasks still use it.
struct ProbeParts {
  desktop::SystemClock clock;
  desktop::Runtime runtime{clock};
  desktop::TrayState tray_state;
  desktop::ProtectionSwitch protection{runtime};
  desktop::Supervisor supervisor{protection, runtime.clock()};
  desktop::Removal removal{desktop::RemovalContext::current(runtime)};
  desktop::AccountSettings account = probe_account_settings();

  desktop::CommandParts commands() { return {runtime, protection, supervisor, removal, account}; }
};

class ScriptSession {
 public:
  ScriptSession(ProbeParts& parts, desktop::Host& host, desktop::Dispatcher& dispatcher);

  ProbeParts& parts() { return parts_; }
  desktop::Host& host() { return host_; }
  desktop::Dispatcher& dispatcher() { return dispatcher_; }
  // The tray's toggle, as the shell's own, on the probe's switch.
  desktop::TrayToggle& tray_toggle() { return tray_toggle_; }

  // Writes one JSON object as one whole line on standard output.
  void print(const Json& line);
  // Writes one line that is already a JSON text.
  void print_raw(const std::string& line);

  // Counts one piece of work as outstanding; the returned function ends it (call it once).
  std::function<void()> begin_work();
  // Blocks until no counted work is outstanding.
  void wait_idle();

 private:
  ProbeParts& parts_;
  desktop::Host& host_;
  desktop::Dispatcher& dispatcher_;
  desktop::TrayToggle tray_toggle_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t outstanding_ = 0;
};

// Runs one step; `seq` is its line number, from 1. Returns 0, or 2 for a step it cannot
// read (the script then stops with that status).
using ScriptStepHandler =
    std::function<int(ScriptSession& session, const Json& step, std::size_t seq)>;

struct ScriptStep {
  ScriptStep(std::string key, ScriptStepHandler handler);
};

}  // namespace qvn::shell_probe
