// The descriptors a test's process holds, for checks that everything a component opened
// while serving is close-on-exec.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qvn::testing {

// The descriptors open in this process (without the one that listed them, closed again).
inline std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  return fds;
}

// The descriptors beyond standard input, output and error that an exec would pass on (without
// FD_CLOEXEC).
inline std::set<int> inheritable_descriptors() {
  std::set<int> fds = open_descriptors();
  std::erase_if(fds, [](int fd) { return fd <= 2 || (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; });
  return fds;
}

// The descriptors open now and not in `before`: the sockets among them, and those an exec
// would pass on (without FD_CLOEXEC).
struct NewDescriptors {
  int sockets = 0;
  std::vector<int> inheritable;
};

inline NewDescriptors descriptors_since(const std::set<int>& before) {
  NewDescriptors found;
  for (int fd : open_descriptors()) {
    if (before.contains(fd)) continue;
    // The component's own threads open and close descriptors meanwhile: one closed since it
    // was listed is no longer there to be passed on.
    const int flags = ::fcntl(fd, F_GETFD);
    std::error_code gone;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), gone);
    if (flags < 0 || gone) continue;
    if (target.string().starts_with("socket:")) ++found.sockets;
    if ((flags & FD_CLOEXEC) == 0) found.inheritable.push_back(fd);
  }
  return found;
}

}  // namespace qvn::testing
