/*
 * Builds the argv for relaunching the program. The first element is the AppImage path when
 * own_appimage finds one in the environment, otherwise the given executable. The given arguments
 * follow unchanged.
 */
#include "qvnimbrel/desktop/restart.hpp"

#include "qvnimbrel/base/appimage.hpp"

namespace qvn::desktop {

std::vector<std::string> restart_argv(const std::vector<std::string>& env,
                                      const std::string& executable,
                                      const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  const auto appimage = own_appimage(env);
  argv.push_back(appimage ? appimage->string() : executable);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace qvn::desktop
