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

bool take_option(Args& args, const std::string& name, std::string& value) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      value = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return true;
    }
  }
  return false;
}

bool take_flag(Args& args, const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

int usage_error(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "usage: %s\n", message.c_str());
  return 2;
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
