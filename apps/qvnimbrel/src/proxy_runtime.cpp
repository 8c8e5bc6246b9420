// `qvnimbrel proxy` on the proxy process run: the closing lines and the local sign-out
// after a revocation.
#include <malloc.h>

#include <cstdio>
#include <string_view>

#include "console.hpp"
#include "proxy_runtime.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/config/saved_config.hpp"

namespace qvn::cli {

namespace {

constexpr std::string_view kModule = "qvnimbrel::proxy";

// Blocks of 1 MiB and more (large bodies and what inspection makes of them) come from their
// own mappings and go back to the system when freed. Left to itself, glibc raises this
// threshold after the first large free, and a burst of large prompts then stays resident
// in the arenas of the worker threads long after it ended.
constexpr int kMmapThreshold = 1 << 20;

}  // namespace

Result<void> run_proxy_command(const ProxyRunOptions& options) {
  std::fflush(stdout);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  auto end = run_proxy_process(options);
  if (!end) return end.error();
  if (end->kind == ProxyEnd::Kind::signal) {
    log::warn(kModule, "proxy shutting down on signal — interception STOPS here",
              {{"signal", end->signal}});
    out_line("qvnimbrel proxy exiting on " + end->signal);
    std::fflush(stdout);
    return ok();
  }
  // Revoked: drop the credential and turn protection off, but only when config.json still
  // holds the refused key. Another saved key (a newer connect, or the refused key came from a
  // flag or the environment) was never refused: it is kept, and protection with it.
  auto signed_out = config::sign_out_locally(options.api_key);
  if (!signed_out) {
    return Error("this device was revoked but signing out locally failed: " +
                 signed_out.error().message);
  }
  if (*signed_out) {
    out_line("qvnimbrel: this device's access was revoked — signed out");
  } else {
    out_line("qvnimbrel: the engine refused " + options.api_key_origin +
             " — kept: the different API key saved in config.json: it was not refused, so this "
             "device stays signed in");
  }
  std::fflush(stdout);
  return ok();
}

}  // namespace qvn::cli
