// `qvnimbrel proxy`: resolves the settings, then hands over to the proxy runtime.
#include <cstdio>
#include <cstdlib>

#include "commands.hpp"
#include "console.hpp"
#include "proxy_runtime.hpp"

namespace qvn::cli {

int proxy_subcommand(const CliArgs& args) {
  const config::EffectiveConfig settings = cli_engine_settings(args.base_url, args.api_key);
  for (const auto& notice : settings.notices) warning(notice);
  if (!settings.api_key) {
    error_line(kNoApiKey);
    return 1;
  }
  const SocketAddress listen = *args.listen;
  out_line("qvnimbrel proxy listening on " + listen.text() + " → " + settings.engine_url +
           "/guard");
  // The proxy serves only this user's own processes on this machine, whatever it listens on;
  // a client from elsewhere is closed unread, so an address that others can reach is said
  // once here rather than left to a refusal logged at debug level.
  if (!listen.is_loopback()) warning(kOnlyOwnProcessesServed);
  int status = 0;
  if (auto run = run_proxy_command(proxy_run_options(settings, listen.text())); !run) {
    error_line(run.error().message);
    status = 1;
  }
  // Work abandoned on the blocking pool (an event insert, a CA write) may still be running:
  // end here, without static destructors that such a thread could still be using.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace qvn::cli
