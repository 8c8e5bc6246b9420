#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>

#include "probe.hpp"
#include "qvnimbrel/base/process.hpp"

namespace qvn::probe {
namespace {

struct Entry {
  std::string usage;
  Handler handler;
};

std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> commands;
  return commands;
}

}  // namespace

ProbeCommand::ProbeCommand(std::string name, std::string usage, Handler handler) {
  registry()[std::move(name)] = Entry{std::move(usage), std::move(handler)};
}

std::string read_stdin() {
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace qvn::probe

int main(int argc, char** argv) {
  using namespace qvn::probe;
  qvn::init_console();
  std::ios::sync_with_stdio(true);
  if (argc < 2 || registry().find(argv[1]) == registry().end()) {
    std::fprintf(stderr, "usage: qvn-probe COMMAND [ARGS...]\ncommands:\n");
    for (const auto& [name, entry] : registry()) {
      std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage.c_str());
    }
    return 2;
  }
  Args args(argv + 2, argv + argc);
  int status = registry()[argv[1]].handler(args);
  std::fflush(stdout);
  return status;
}
