// The shell's entry: logging, single instance, the configuration, the display, the set-up
// step and the GTK main loop.
#pragma once

#include <functional>

namespace qvn::shell {

struct ShellOptions {
  // Set only in the test twin of the program: started after the set-up step.
  std::function<void()> start_test_hooks;
  // Set only in the test twin: the host keeps every emitted event for the hooks.
  bool record_events = false;
};

// Never returns: the process ends with the application's exit status.
[[noreturn]] void run(int argc, char** argv, const ShellOptions& options);

}  // namespace qvn::shell
