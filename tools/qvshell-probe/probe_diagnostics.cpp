// diagnostics: the shell's diagnostics text for the current HOME, byte for byte.
#include <cstdio>

#include "probe.hpp"
#include "qvnimbrel/desktop/shell_log.hpp"

namespace qvn::shell_probe {
namespace {

int diagnostics(Args& args) {
  if (!args.empty()) return usage_error("qvshell-probe diagnostics");
  const std::string text = desktop::diagnostics_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

const ProbeVerb verb("diagnostics", "(the diagnostics text of the logs under HOME)", diagnostics);

}  // namespace
}  // namespace qvn::shell_probe
