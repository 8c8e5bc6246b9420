#include "qvnimbrel/desktop/restart.hpp"

namespace qvn::desktop {

std::vector<std::string> restart_argv(const std::optional<std::string>& appimage,
                                      const std::string& executable,
                                      const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  argv.push_back(appimage && !appimage->empty() ? *appimage : executable);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace qvn::desktop
