// Argument helpers shared by the test-only probe programs (qvn-probe, qvshell-probe).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvn::probe_args {

using Args = std::vector<std::string>;

// Finds "--name VALUE" in args; removes both from `args` when found.
bool take_option(Args& args, const std::string& name, std::string& value);
// Finds "--name" in args; removes it when found.
bool take_flag(Args& args, const std::string& name);
int fail(const std::string& message);         // "error: message" on stderr, returns 1
int usage_error(const std::string& message);  // "usage: message" on stderr, returns 2

using Handler = std::function<int(Args& args)>;
// Adds a command of the probe: its name, the usage of its arguments and its handler.
void add_command(std::string name, std::string usage, Handler handler);
// Runs the command argv[1] names with the arguments after it and flushes the standard streams.
// Without a known command: `heading` ("usage: PROGRAM ...") and each command's usage on
// stderr, and 2.
int run_command(int argc, char** argv, const char* heading);

}  // namespace qvn::probe_args
