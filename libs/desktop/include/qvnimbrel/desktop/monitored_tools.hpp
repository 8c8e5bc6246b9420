// How many tools of the vendor table are inspected, as the status poll and the tray tell
// the user: the rows whose label tools.json does not list as unmonitored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "qvnimbrel/base/file_stamp.hpp"

namespace qvn::desktop {

// Reads tools.json as the AI Tools view does, but never creates it: a missing file counts 0
// (a new installation inspects nothing until the user turns a tool on); an unreadable one
// counts every row (the view then shows every tool monitored). The count is kept while the
// file's identity, size and times stay as they were when it was read, so a poll every few
// seconds costs one stat; a file changed within the last two seconds is read again each
// time, since a second change in the same clock tick would leave its times unchanged.
// Safe to call from several threads.
class MonitoredTools {
 public:
  std::int64_t count(const std::filesystem::path& tools_path);

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
  std::optional<FileStamp> stamp_;  // of the file as last read; none when it must be read again
  std::int64_t count_ = 0;
};

// The count for tools.json of the state directory.
std::int64_t monitored_tool_count(MonitoredTools& tools);

}  // namespace qvn::desktop
