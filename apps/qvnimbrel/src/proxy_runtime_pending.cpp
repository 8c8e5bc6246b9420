// Placeholder until the proxy runtime is linked in: `proxy` fails cleanly.
#include "proxy_runtime.hpp"

namespace qvn::cli {

Result<void> run_proxy_command(const ProxyRunOptions&) {
  return Error("the proxy runtime is not part of this build yet");
}

}  // namespace qvn::cli
