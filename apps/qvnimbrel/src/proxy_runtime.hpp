// The runtime of `qvnimbrel proxy`: serves until a signal, a failure or the Engine's
// rejection of the device's credential. The command line resolves the settings, prints
// the listening line and then calls run_proxy_command once.
#pragma once

#include "proxy_run.hpp"
#include "qvnimbrel/base/result.hpp"

namespace qvn::cli {

// Runs the proxy to its end. Success: the run ended on a signal or on revocation (it has
// printed its own closing line); the program exits 0. An error: the dispatcher prints
// "error: {message}" and exits 1.
Result<void> run_proxy_command(const ProxyRunOptions& options);

}  // namespace qvn::cli
