// qvn-probe: a test-only driver that exposes library operations to shell-level tests.
// Each probe_*.cpp file registers its commands with a static ProbeCommand.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvn::probe {

using Args = std::vector<std::string>;
// Returns the process exit status.
using Handler = std::function<int(const Args& args)>;

struct ProbeCommand {
  ProbeCommand(std::string name, std::string usage, Handler handler);
};

// Small helpers shared by the command files.
std::string read_stdin();
// Finds "--name VALUE" in args; removes both from `args` when found.
bool take_option(Args& args, const std::string& name, std::string& value);
bool take_flag(Args& args, const std::string& name);
int fail(const std::string& message);         // prints "error: message" to stderr, returns 1
int usage_error(const std::string& message);  // prints to stderr, returns 2

}  // namespace qvn::probe
