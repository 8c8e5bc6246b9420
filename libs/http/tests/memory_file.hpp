// An anonymous in-memory file for download tests, and a reader for all of its content.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace qvn::http::testing {

struct MemoryFile {
  MemoryFile() = default;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd); }

  int fd = ::memfd_create("download", MFD_CLOEXEC);
};

inline std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace qvn::http::testing
