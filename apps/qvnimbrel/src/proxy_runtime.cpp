// `qvnimbrel proxy` on the proxy process run: the closing lines and the local sign-out
// after a revocation.
#include <cstdio>

#include "console.hpp"
#include "proxy_run.hpp"
#include "proxy_runtime.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/config/saved_config.hpp"

namespace qvn::cli {

namespace {

constexpr std::string_view kModule = "qvnimbrel::proxy";

config::TriageMode triage_from(int mode) {
  switch (mode) {
    case 1:
      return config::TriageMode::Escalate;
    case 2:
      return config::TriageMode::Local;
    default:
      break;
  }
  return config::TriageMode::Off;
}

}  // namespace

Result<void> run_proxy_command(const ProxyCommandOptions& options) {
  std::fflush(stdout);
  ProxyRunOptions run;
  run.listen = options.listen.text();
  run.engine_url = options.engine_url;
  run.api_key = options.api_key;
  run.sample_rate = options.local_sample_rate;
  run.hold = options.hold;
  run.metadata_only = options.metadata_only;
  run.triage = triage_from(options.triage_mode);

  auto end = run_proxy_process(run);
  if (!end) return end.error();
  if (end->kind == ProxyEnd::Kind::signal) {
    log::warn(kModule, "proxy shutting down on signal — interception STOPS here",
              {{"signal", end->signal}});
    out_line("qvnimbrel proxy exiting on " + end->signal);
    std::fflush(stdout);
    return ok();
  }
  // Revoked: drop the credential that the Engine refused and turn protection off.
  if (auto signed_out = config::sign_out_locally(options.api_key); !signed_out) {
    return Error("this device was revoked but signing out locally failed: " +
                 signed_out.error().message);
  }
  out_line("qvnimbrel: this device's access was revoked — signed out");
  std::fflush(stdout);
  return ok();
}

}  // namespace qvn::cli
