/*
 * Aborts the program after writing a message to stderr.
 */
#include "builtin.hpp"

#include <cstdio>
#include <cstdlib>

namespace qvn::detect {

void stop_program(std::string_view message) {
  std::fflush(stdout);
  // `%.*s` bounds the output, because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qvn::detect
