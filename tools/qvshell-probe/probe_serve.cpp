// serve: what the shell's qv scheme answers for a path, without WebKit.
#include <cstdio>

#include "embedded_assets.hpp"
#include "probe.hpp"

namespace qvn::shell_probe {

namespace {

// Prints either the status and headers or the raw body, never both; the exit status is 1 only for
// 404, so any other status exits 0.
int serve_verb(Args& args) {
  const bool headers_only = take_flag(args, "--headers");
  if (args.size() != 1) return usage_error("serve [--headers] PATH");
  auto response = desktop::serve_asset(shell::embedded_assets(), args[0]);
  if (headers_only) {
    std::printf("Status: %d\n", response.status);
    for (const auto& [name, value] : response.headers) {
      std::printf("%s: %s\n", name.c_str(), value.c_str());
    }
  } else {
    std::fwrite(response.body.data(), 1, response.body.size(), stdout);
  }
  return response.status == 404 ? 1 : 0;
}

const ProbeVerb kServe("serve", "[--headers] PATH", serve_verb);

}  // namespace

}  // namespace qvn::shell_probe
