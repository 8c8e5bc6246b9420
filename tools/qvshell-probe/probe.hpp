// qvshell-probe: a test-only driver for the desktop shell. It calls the shell's logic
// without a display (through a headless Host) and talks to a running shell's desktop
// services (tray, notifications, windows, test hooks) for the program tests.
// Each probe_*.cpp file registers its verbs with a static ProbeVerb.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "probe_args.hpp"

namespace qvn::shell_probe {

using probe_args::Args;
using probe_args::fail;
using probe_args::take_flag;
using probe_args::take_option;
using probe_args::usage_error;

// A handler returns the process exit status: 0 success, 1 failure (reason on stderr), 2 usage.
using probe_args::Handler;

struct ProbeVerb {
  ProbeVerb(std::string name, std::string usage, Handler handler);
};

// The arguments the probe was started with (argv[0] included), for the headless restart.
const std::vector<std::string>& probe_argv();

}  // namespace qvn::shell_probe
