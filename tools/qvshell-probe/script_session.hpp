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
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/ipc.hpp"

namespace qvn::shell_probe {

class ScriptSession {
 public:
  ScriptSession(desktop::Host& host, desktop::Dispatcher& dispatcher);

  desktop::Host& host() { return host_; }
  desktop::Dispatcher& dispatcher() { return dispatcher_; }
  // The tray's toggle, as the shell's own, on the process's switch.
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
