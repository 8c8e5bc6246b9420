#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <set>

#include "exchange.hpp"

namespace qvn::http::detail {

namespace {

std::set<int> open_descriptors() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

// Marks close-on-exec every descriptor that appeared since `before` was taken.
void mark_new_descriptors_cloexec(const std::set<int>& before) {
  for (int fd : open_descriptors()) {
    if (before.count(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

CURLM* open_multi() {
  global_init();
  // libcurl opens a multi handle's wake-up socket pair without close-on-exec.
  const std::set<int> before = open_descriptors();
  CURLM* multi = curl_multi_init();
  mark_new_descriptors_cloexec(before);
  return multi;
}

}  // namespace qvn::http::detail
