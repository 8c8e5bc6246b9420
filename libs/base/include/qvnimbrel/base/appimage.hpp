// Whether this process runs from an AppImage, and which file that is. An AppImage's runtime
// sets APPIMAGE (the image file) and APPDIR (where the image is mounted or extracted; the
// program runs from inside it), and every child process inherits both: a program started
// from a terminal inside another AppImage application sees that other program's values.
// They describe this process only when its executable lies inside APPDIR.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvn {

// The real path of $APPIMAGE when APPIMAGE is an absolute path, APPDIR is set, the real
// path of `executable` lies inside the real path of $APPDIR, and APPIMAGE names a regular
// file; otherwise none. `env` holds "NAME=value" entries; `executable` is this process's
// own unless a test names another.
std::optional<std::filesystem::path> own_appimage(
    const std::vector<std::string>& env,
    const std::filesystem::path& executable = "/proc/self/exe");

}  // namespace qvn
