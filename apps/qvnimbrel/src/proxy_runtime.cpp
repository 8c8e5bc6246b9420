// `qvnimbrel proxy` on the proxy process run: the closing lines and the local sign-out
// after a revocation.
#include <malloc.h>

#include <cstdio>
#include <optional>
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
  // Revoked: drop the credential and turn protection off. A key saved in config.json is
  // dropped only if it is still the one the Engine refused (a newer one means the device was
  // connected again); a key from a flag or the environment says nothing about the saved one.
  const auto rejected =
      options.api_key_saved ? std::optional<std::string_view>(options.api_key) : std::nullopt;
  if (auto signed_out = config::sign_out_locally(rejected); !signed_out) {
    return Error("this device was revoked but signing out locally failed: " +
                 signed_out.error().message);
  }
  out_line("qvnimbrel: this device's access was revoked — signed out");
  std::fflush(stdout);
  return ok();
}

}  // namespace qvn::cli
