// The `proxy` process: prepares the run (CA, authority, Engine client, classifier, handler
// state), starts the PAC server and the extension endpoint, serves the intercepting proxy,
// and ends on SIGTERM, SIGHUP or SIGINT, on a failure, or when the Engine rejects the
// device's credential.
#pragma once

#include <string>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/config/effective_config.hpp"

namespace qvn::cli {

struct ProxyRunOptions {
  std::string listen;  // "127.0.0.1:20000" or "[::1]:8080"
  std::string engine_url;
  std::string api_key;
  double sample_rate = 0.0;
  bool hold = false;
  bool metadata_only = false;
  config::TriageMode triage = config::TriageMode::Off;
};

struct ProxyEnd {
  enum class Kind { signal, revoked };
  Kind kind = Kind::signal;
  std::string signal;  // "SIGTERM", "SIGHUP" or "SIGINT"
};

// Runs the proxy on its own multi-threaded runtime until the first of: a termination
// signal, a revocation, or a failure of the run (whose message is returned unchanged).
// When it returns, the runtime has been stopped: connections still open are abandoned and
// nothing of the run executes any more. The caller prints the closing line.
Result<ProxyEnd> run_proxy_process(const ProxyRunOptions& options);

// The effective Triage mode: local under metadata_only, else the setting.
config::TriageMode effective_triage(config::TriageMode triage, bool metadata_only);

}  // namespace qvn::cli
