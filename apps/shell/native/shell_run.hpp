// The shell's entry: logging, single instance, the display, the set-up step and the
// GTK main loop.
#pragma once

#include <functional>

namespace qvn::shell {

struct ShellOptions {
  // Set only in the test twin of the program: starts the test hooks after set-up.
  std::function<void()> install_test_hooks;
};

// Never returns: the process ends with the application's exit status.
[[noreturn]] void run(int argc, char** argv, const ShellOptions& options);

}  // namespace qvn::shell
