// Argument helpers shared by the test-only probe programs (qvn-probe, qvshell-probe).
#pragma once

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

}  // namespace qvn::probe_args
