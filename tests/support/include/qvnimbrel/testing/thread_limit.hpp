// For death tests of code that must survive a refused thread: in the forked child, leaves
// root (the process limit does not bind it) and sets the process limit to zero, so that no
// further thread can be created. Failures end the child with status 1 and a line on stderr.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace qvn::testing {

[[noreturn]] inline void fail_child(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  ::_exit(1);
}

inline void refuse_new_threads() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    fail_child("could not leave root");
  }
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) fail_child("could not set the process limit");
}

}  // namespace qvn::testing
