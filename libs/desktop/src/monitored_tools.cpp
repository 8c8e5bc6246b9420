#include "qvnimbrel/desktop/monitored_tools.hpp"

#include <algorithm>

#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/detect/vendors.hpp"

namespace qvn::desktop {
namespace {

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
  const std::optional<FileStamp> now = file_stamp(path_);
  if (now && stamp_ && *now == *stamp_) return count_;
  count_ = count_from_file(path_);
  if (now && stamp_settled(*now)) {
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
