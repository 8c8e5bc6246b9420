#include "qvnimbrel/desktop/monitored_tools.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/detect/vendors.hpp"

namespace qvn::desktop {
namespace {

std::optional<MonitoredTools::Stamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return MonitoredTools::Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_stamp(const MonitoredTools::Stamp& a, const MonitoredTools::Stamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

// File times move in ticks of a few milliseconds: a file changed within the last seconds may
// change again without its times moving, so its stamp is not trusted yet.
bool settled(const MonitoredTools::Stamp& stamp) {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  return wall.tv_sec - stamp.modified.tv_sec >= 2 && wall.tv_sec - stamp.changed.tv_sec >= 2;
}

std::int64_t count_from_file(const std::filesystem::path& path) {
  const auto& vendors = detect::builtin_vendors().vendors;
  const config::ToolsConfigLoad load = config::load_tools_config(path);
  switch (load.kind) {
    case config::ToolsConfigLoad::Kind::missing:
      return 0;
    case config::ToolsConfigLoad::Kind::unreadable:
      return static_cast<std::int64_t>(vendors.size());
    case config::ToolsConfigLoad::Kind::loaded:
      break;
  }
  const auto& unmonitored = load.config.unmonitored;
  return std::count_if(vendors.begin(), vendors.end(), [&](const auto& vendor) {
    return std::find(unmonitored.begin(), unmonitored.end(), vendor.label) == unmonitored.end();
  });
}

}  // namespace

std::int64_t MonitoredTools::count(const std::filesystem::path& tools_path) {
  std::lock_guard lock(mutex_);
  if (tools_path != path_) {
    path_ = tools_path;
    stamp_.reset();
  }
  // Taken before the read, so that a change made while it reads shows at the next call.
  const std::optional<Stamp> now = stamp_of(path_);
  if (now && stamp_ && same_stamp(*now, *stamp_)) return count_;
  count_ = count_from_file(path_);
  if (now && settled(*now)) {
    stamp_ = now;
  } else {
    stamp_.reset();
  }
  return count_;
}

std::int64_t monitored_tool_count(MonitoredTools& tools) {
  return tools.count(config::tools_path());
}

}  // namespace qvn::desktop
