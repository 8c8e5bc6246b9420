#include <stdlib.h>

#include "shell_run.hpp"

#ifdef QVN_SHELL_TEST_HOOKS
#include "test_hooks.hpp"
#endif

int main(int argc, char** argv) {
  // The page is small: one garbage-collection marker thread is plenty, where WebKit's script
  // engine would start one per core and wake them all at every collection, which is most of
  // what the open window costs at rest. Set before any thread starts, so that the web process
  // inherits it; a value the user set is kept.
  ::setenv("JSC_numberOfGCMarkers", "1", 0);
  qvn::shell::ShellOptions options;
#ifdef QVN_SHELL_TEST_HOOKS
  options.start_test_hooks = qvn::shell::start_test_hooks;
  options.record_events = true;
#endif
  qvn::shell::run(argc, argv, options);
}
