/*
 * Takes a file's identity, size and times from stat and compares two stamps field by field,
 * nanoseconds included; a stamp counts as settled once its modification second lies two or more
 * seconds behind the wall clock.
 */
#include "qvnimbrel/base/file_stamp.hpp"

#include <sys/stat.h>

namespace qvn {
namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool stamp_settled(const FileStamp& stamp) {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  // Only whole seconds are compared: modified at 100.9 s with the clock at 102.1 s gives 102 - 100
  // = 2, so the stamp is settled after 1.2 s.
  return wall.tv_sec - stamp.modified.tv_sec >= 2;
}

}  // namespace qvn
