#include "probe_args.hpp"

#include <cstdio>

namespace qvn::probe_args {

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

}  // namespace qvn::probe_args
