#include "probe.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/update/install.hpp"

namespace qvn::shell_probe {
namespace {

std::vector<std::string>& argv_store() {
  static std::vector<std::string> argv;
  return argv;
}

}  // namespace

ProbeVerb::ProbeVerb(std::string name, std::string usage, Handler handler) {
  probe_args::add_command(std::move(name), std::move(usage), std::move(handler));
}

const std::vector<std::string>& probe_argv() {
  return argv_store();
}

}  // namespace qvn::shell_probe

int main(int argc, char** argv) {
  using namespace qvn::shell_probe;
  qvn::init_console();
  // As the shell does at its start: the AppImage an update may replace is the one this run
  // started from.
  qvn::update::remember_started_appimage();
  argv_store().assign(argv, argv + argc);
  return qvn::probe_args::run_command(argc, argv, "usage: qvshell-probe VERB [ARGS...]\nverbs:\n");
}
