/*
 * Holds the command table shared by the probe programs, plus the helpers their handlers use.
 * Static ProbeCommand objects fill the table through add_command before main runs. run_command
 * then picks a handler by argv[1] and passes it the remaining arguments as a vector. The handler
 * strips known options with take_option and take_flag, checks what is left, and returns 0, 1 from
 * fail, or 2 from usage_error.
 */
#include "probe_args.hpp"

#include <cstdio>
#include <map>

namespace qvn::probe_args {

bool take_option(Args& args, const std::string& name, std::string& value) {
  // The bound i + 1 < size means a name in last place, with no value after it, is not taken and
  // stays in args; only the first match is removed.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      value = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return true;
    }
  }
  return false;
}

// Only the first occurrence is removed, so a repeated flag leaves one copy behind, which the
// handlers' leftover-argument checks report as a usage error.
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
  // Flushing stdout first keeps earlier output ahead of the message when both streams share one
  // destination.
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

int usage_error(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "usage: %s\n", message.c_str());
  return 2;
}

namespace {

struct Entry {
  std::string usage;
  Handler handler;
};

std::map<std::string, Entry>& registry() {
  // A function-local static is built on first use, so registrations from static objects in other
  // files work whatever their initialisation order; the map also keeps the usage listing sorted by
  // name.
  static std::map<std::string, Entry> commands;
  return commands;
}

}  // namespace

void add_command(std::string name, std::string usage, Handler handler) {
  // Assigning through operator[] means a second command of the same name replaces the first.
  registry()[std::move(name)] = Entry{std::move(usage), std::move(handler)};
}

int run_command(int argc, char** argv, const char* heading) {
  // No command argument and an unknown name both take the listing path below.
  const auto found = argc < 2 ? registry().end() : registry().find(argv[1]);
  if (found == registry().end()) {
    std::fputs(heading, stderr);
    for (const auto& [name, entry] : registry()) {
      std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage.c_str());
    }
    return 2;
  }
  // The handler sees only the arguments after the command name.
  Args args(argv + 2, argv + argc);
  const int status = found->second.handler(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace qvn::probe_args
