// Learning of changes to a few files from the kernel (inotify) instead of reading them again
// and again. It needs no thread: the owner asks now and then, and each ask reads what the
// kernel queued since the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn::desktop {

enum class WatchNews : std::uint8_t {
  unchanged,
  changed,
  // No watch could be set up (no inotify, the watch limit reached, a folder that cannot be
  // read): changes go unseen, and the owner must look for itself.
  unwatched,
};

inline constexpr std::chrono::milliseconds kWatchQuiet{200};

class FileWatch {
 public:
  // `files` lists the files to watch (absolute paths; they need not exist). It is asked
  // again whenever the watch is set up afresh, so the list may follow what the files say.
  using Files = std::function<std::vector<std::filesystem::path>()>;

  // A change is told once its burst of events has been quiet for `quiet` (the whole burst
  // at most ten of those).
  explicit FileWatch(Files files, std::chrono::milliseconds quiet = kWatchQuiet);
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Changed at the first ask, which sets the watch up; then when one of the files was
  // written, created, replaced, removed or had its permissions changed since the last ask,
  // when a folder on the way to one of them came or went and with it a file that is there
  // now and was not before (or the reverse), or when the kernel's queue overflowed. A folder
  // made on the way to a file that is still missing (a tool that prepares its settings'
  // folder) is no change. After either, the watch is set up afresh over the files as listed
  // then.
  WatchNews poll();

 private:
  // Watches each file's folder, or the nearest folder above it that exists, for the name
  // that leads to the file. False when some folder that exists could not be watched.
  bool arm();
  // Reads every event queued, noting a change of a watched file or of a folder on the way.
  void drain(bool& changed, bool& moved);

  Files files_;
  std::chrono::milliseconds quiet_;
  UniqueFd fd_;
  bool armed_ = false;
  bool told_ = false;  // a failure to watch is logged once
  // Per watch: the names in that folder whose change matters, and whether each is a
  // watched file itself (true) or a folder on the way to one (false).
  std::map<int, std::map<std::string, bool>> names_;
  // The watched files that existed when the watch was set up.
  std::set<std::filesystem::path> present_;
};

}  // namespace qvn::desktop
