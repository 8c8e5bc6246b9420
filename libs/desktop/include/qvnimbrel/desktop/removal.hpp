// Removing the product from inside the window. Offered only when the shell runs as an
// AppImage (APPIMAGE present, even empty): the agent program beside the shell executable
// runs `uninstall` in the background with its output in a log in the temporary directory,
// and the shell quits 1.5 s later so the agent can delete the state directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::desktop {

inline constexpr std::chrono::milliseconds kQuitAfterRemoval{1500};
inline constexpr const char* kRemovalLogName = "quorvel-uninstall.log";

// What a removal reads of the process; tests inject each.
struct RemovalContext {
  // The shell's environment, read anew at each call; the agent inherits it.
  std::function<std::vector<std::string>()> environment;
  // The path of the running executable.
  std::function<Result<std::filesystem::path>()> executable;
  // Times the wait before quitting.
  Clock* clock = nullptr;
  // Starts the quit's task.
  TaskStarter start;

  // This process: its environment, /proc/self/exe, and the runtime's clock and tasks.
  static RemovalContext current(Runtime& runtime);
};

bool removal_offered(const std::vector<std::string>& env);
// TMPDIR (when set and not empty, relative kept as given), else /tmp, joined with the
// log's name.
std::filesystem::path removal_log_path(const std::vector<std::string>& env);

// null when not offered, else {"platform":"linux","root_step":text or null}.
Json removal_offer(const std::vector<std::string>& env,
                   const std::function<std::optional<std::string>()>& root_step);
Json removal_offer();

// Starts removals; one at a time: while a started removal's quit is pending, another call
// answers the same log path and starts nothing.
class Removal {
 public:
  explicit Removal(RemovalContext context);

  // The log path on success (the agent started, the quit task too), else the failure
  // text; nothing is started after a failure.
  Result<std::string> start(Host& host);

 private:
  RemovalContext context_;
  std::mutex mutex_;
  std::optional<std::string> started_log_;
};

}  // namespace qvn::desktop
