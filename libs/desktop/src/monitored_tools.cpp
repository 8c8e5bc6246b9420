/*
 * Counts the monitored tools listed in the tools file against the labels of the built-in vendors.
 * The count is cached under a mutex and is recounted only when the path changes or the file's
 * stamp differs from the one kept.
 */
#include "qvnimbrel/desktop/monitored_tools.hpp"

#include <string>
#include <vector>

#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/detect/vendors.hpp"

namespace qvn::desktop {
namespace {

std::vector<std::string> vendor_labels() {
  std::vector<std::string> labels;
  for (const auto& vendor : detect::builtin_vendors().vendors) labels.push_back(vendor.label);
  return labels;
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
  count_ = config::monitored_tool_count(path_, vendor_labels());
  // A stamp is kept only when stamp_settled accepts it; otherwise stamp_ is cleared and the next
  // call recounts. A file with no stamp is recounted on every call.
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
