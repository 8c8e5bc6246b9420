// qvn-probe: a test-only driver that exposes library operations to shell-level tests.
// Each probe_*.cpp file registers its commands with a static ProbeCommand.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "probe_args.hpp"

namespace qvn::probe {

using probe_args::Args;
using probe_args::fail;
using probe_args::take_flag;
using probe_args::take_option;
using probe_args::usage_error;

// Returns the process exit status.
using Handler = std::function<int(const Args& args)>;

struct ProbeCommand {
  ProbeCommand(std::string name, std::string usage, Handler handler);
};

// All of standard input, read to its end.
std::string read_stdin();

}  // namespace qvn::probe
