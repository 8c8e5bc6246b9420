// What tells whether a small settings file changed since it was read, for a cache that would
// otherwise read it again on every poll: its identity, size and times, from one stat.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <optional>

namespace qvn {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileStamp& other) const;
};

// The stamp of the file at `path` (links followed); none when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Whether the stamp can stand for the file's content. File times come from a clock that moves
// in ticks of a few milliseconds: a file changed within the last seconds may change again
// without its times moving, so a cache keeps no stamp of such a file and reads it again.
bool stamp_settled(const FileStamp& stamp);

}  // namespace qvn
