// The `proxy` process: prepares the run (CA, authority, Engine client, classifier, handler
// state), starts the PAC server and the extension endpoint, serves the intercepting proxy,
// and ends on SIGTERM, SIGHUP or SIGINT, on a failure, or when the Engine rejects the
// device's credential.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/config/effective_config.hpp"

namespace qvn::cli {

// The settings of one proxy run, built from the effective configuration by proxy_run_options
// and read where they are used.
struct ProxyRunOptions {
  std::string listen;  // "127.0.0.1:20000" or "[::1]:8080"
  std::string engine_url;
  std::string api_key;
  // Where the key came from, as the closing line names it when the engine refuses it while
  // config.json holds another key ("the API key from QUORVEL_API_KEY").
  std::string api_key_origin;
  double sample_rate = 0.0;    // drift samples of prompts allowed on the device; 0: none
  bool hold = false;           // on_engine_unreachable = hold
  bool metadata_only = false;  // disclosure = metadata_only
  config::TriageMode triage = config::TriageMode::off;  // effective: local under metadata_only
  // The memory request bodies may hold in all (QVNIMBREL_BODY_MEMORY_MIB; by default a quarter
  // of physical memory, at least 512 MiB), and how long a body waits for room in it.
  std::size_t body_memory = 0;
  std::chrono::milliseconds body_memory_wait{30000};
  // Bodies larger than this, raw or decoded, go on unscanned (lowered only by tests).
  std::size_t inspection_limit = 0;
};

// The one place where the effective configuration becomes the run's settings. The API key
// must be present (the command refuses to start without one).
ProxyRunOptions proxy_run_options(const config::EffectiveConfig& settings, std::string listen);

// A whole decimal number from the environment variable `name`; none when it is unset, empty,
// not a number or too large.
std::optional<std::uint64_t> env_count(const char* name);

// The program's test twin (bin/test-agent/qvnimbrel) takes an inspection limit and a wait for
// body memory far lower than any real use from its environment, so that a body just past the
// limit is small in a test. The shipped program defines this as nothing: no environment
// lowers what it inspects.
void apply_test_limits(ProxyRunOptions& options);

struct ProxyEnd {
  enum class Kind { signal, revoked };
  Kind kind = Kind::signal;
  std::string signal;  // "SIGTERM", "SIGHUP" or "SIGINT"
};

// Runs the proxy on its own multi-threaded runtime until the first of: a termination
// signal, a revocation, or a failure of the run (whose message is returned unchanged).
// A signal drains the proxy first: the listener closes at once and the exchanges in flight
// get a few seconds to finish before the connections still open are cut. When it returns,
// the runtime has been stopped: whatever is still suspended in it is abandoned and nothing of
// the run executes any more. The caller prints the closing line.
Result<ProxyEnd> run_proxy_process(const ProxyRunOptions& options);

}  // namespace qvn::cli
