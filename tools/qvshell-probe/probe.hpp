// qvshell-probe: a test-only driver for the desktop shell. It calls the shell's logic
// without a display (through a headless Host) and talks to a running shell's desktop
// services (tray, notifications, windows, test hooks) for the program tests.
// Each probe_*.cpp file registers its verbs with a static ProbeVerb.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvn::shell_probe {

using Args = std::vector<std::string>;
// Returns the process exit status: 0 success, 1 failure (reason on stderr), 2 usage.
using Handler = std::function<int(Args& args)>;

struct ProbeVerb {
  ProbeVerb(std::string name, std::string usage, Handler handler);
};

// The arguments the probe was started with (argv[0] included), for the headless restart.
const std::vector<std::string>& probe_argv();

// Finds "--name VALUE" in args; removes both from `args` when found.
bool take_option(Args& args, const std::string& name, std::string& value);
bool take_flag(Args& args, const std::string& name);
int fail(const std::string& message);         // "error: message" on stderr, returns 1
int usage_error(const std::string& message);  // "usage: message" on stderr, returns 2

}  // namespace qvn::shell_probe
