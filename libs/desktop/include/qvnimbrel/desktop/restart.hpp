// What a restart of the shell starts: the AppImage when the shell runs as one (after an
// update it is the new file), else the executable the shell was started from, with the
// original arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvn::desktop {

// `appimage` is the value of APPIMAGE (none or empty: not an AppImage); `executable` the
// path read from /proc/self/exe at start; `arguments` the original argv without argv[0].
std::vector<std::string> restart_argv(const std::optional<std::string>& appimage,
                                      const std::string& executable,
                                      const std::vector<std::string>& arguments);

}  // namespace qvn::desktop
