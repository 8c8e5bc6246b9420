#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <utility>

#include "exchange.hpp"

namespace qvn::http::detail {

namespace {

// Each open descriptor with the identity of what it refers to: a number closed and opened
// again by another thread meanwhile refers to something else.
using Identity = std::pair<dev_t, ino_t>;

std::map<int, Identity> open_descriptors() {
  std::map<int, Identity> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      int fd = std::atoi(entry->d_name);
      struct stat st {};
      if (fd != own && ::fstat(fd, &st) == 0) fds.emplace(fd, Identity{st.st_dev, st.st_ino});
    }
    ::closedir(dir);
  }
  return fds;
}

// Marks close-on-exec every descriptor that appeared since `before` was taken.
void mark_new_descriptors_cloexec(const std::map<int, Identity>& before) {
  for (const auto& [fd, identity] : open_descriptors()) {
    auto was = before.find(fd);
    if (was != before.end() && was->second == identity) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

CURLM* open_multi() {
  global_init();
  // libcurl opens a multi handle's wake-up socket pair without close-on-exec.
  const std::map<int, Identity> before = open_descriptors();
  CURLM* multi = curl_multi_init();
  mark_new_descriptors_cloexec(before);
  return multi;
}

}  // namespace qvn::http::detail
