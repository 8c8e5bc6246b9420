#include <cstdio>
#include <map>

#include "probe.hpp"
#include "qvnimbrel/base/process.hpp"

namespace qvn::shell_probe {
namespace {

struct Entry {
  std::string usage;
  Handler handler;
};

std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> verbs;
  return verbs;
}

std::vector<std::string>& argv_store() {
  static std::vector<std::string> argv;
  return argv;
}

}  // namespace

ProbeVerb::ProbeVerb(std::string name, std::string usage, Handler handler) {
  registry()[std::move(name)] = Entry{std::move(usage), std::move(handler)};
}

const std::vector<std::string>& probe_argv() {
  return argv_store();
}

}  // namespace qvn::shell_probe

int main(int argc, char** argv) {
  using namespace qvn::shell_probe;
  qvn::init_console();
  argv_store().assign(argv, argv + argc);
  if (argc < 2 || registry().find(argv[1]) == registry().end()) {
    std::fprintf(stderr, "usage: qvshell-probe VERB [ARGS...]\nverbs:\n");
    for (const auto& [name, entry] : registry()) {
      std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage.c_str());
    }
    return 2;
  }
  Args args(argv + 2, argv + argc);
  int status = registry()[argv[1]].handler(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
