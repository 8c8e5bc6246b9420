// What a restart of the shell starts: the AppImage when the shell runs as one (after an
// update it is the new file), else the executable the shell was started from, with the
// original arguments.
#pragma once

#include <string>
#include <vector>

namespace qvn::desktop {

// `env` is this process's environment ("NAME=value"), whose APPIMAGE counts only when it is
// this process's own (own_appimage); `executable` the path read from /proc/self/exe at
// start; `arguments` the original argv without argv[0].
std::vector<std::string> restart_argv(const std::vector<std::string>& env,
                                      const std::string& executable,
                                      const std::vector<std::string>& arguments);

}  // namespace qvn::desktop
