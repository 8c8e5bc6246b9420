#include "shell_run.hpp"

#ifdef QVN_SHELL_TEST_HOOKS
#include "test_hooks.hpp"
#endif

int main(int argc, char** argv) {
  qvn::shell::ShellOptions options;
#ifdef QVN_SHELL_TEST_HOOKS
  options.start_test_hooks = qvn::shell::start_test_hooks;
  options.record_events = true;
#endif
  qvn::shell::run(argc, argv, options);
}
