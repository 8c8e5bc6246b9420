// The runtime of `qvnimbrel proxy`: serves until a signal, a failure or the Engine's
// rejection of the device's credential. The command line resolves the settings, prints
// the listening line and then calls run_proxy_command once.
#pragma once

#include <optional>
#include <string>

#include "qvnimbrel/base/result.hpp"
#include "socket_address.hpp"

namespace qvn::cli {

struct ProxyCommandOptions {
  SocketAddress listen;
  std::string engine_url;        // resolved, without "/guard"
  std::string api_key;           // never empty here
  double local_sample_rate = 0;  // 0 when unset or out of [0, 1]
  bool hold = false;             // on_engine_unreachable == "hold"
  bool metadata_only = false;    // disclosure mode "metadata_only"
  int triage_mode = 0;           // 0 none, 1 escalate, 2 local
};

// Runs the proxy to its end. Success: the run ended on a signal or on revocation (it has
// printed its own closing line); the program exits 0. An error: the dispatcher prints
// "error: {message}" and exits 1.
Result<void> run_proxy_command(const ProxyCommandOptions& options);

}  // namespace qvn::cli
