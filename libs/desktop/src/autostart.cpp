/*
 * Manages a desktop entry that starts the program at login, stored at autostart_entry_path for the
 * current environment. is_enabled counts only a regular file, and it uses lstat so that a symlink
 * there does not count. enable picks the program to launch: the AppImage when one is found,
 * otherwise the running executable. It turns that path into an escaped Exec value, creates missing
 * parent directories, and writes the entry atomically with mode 0600. disable removes the file.
 */
#include "qvnimbrel/desktop/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "qvnimbrel/base/appimage.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::desktop {
namespace {

// Creates `dir` and its missing ancestors with mode 0700; existing ones stay as they are.
Result<void> make_dirs(const std::filesystem::path& dir) {
  // An empty path, such as the parent of a bare filename, needs nothing made.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // Something that exists but is not a directory cannot hold the entry.
    return Error::os(ENOTDIR);
  }
  // Recursion stops at the root, whose parent path is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_dirs(dir.parent_path()); !parent) return parent;
  }
  // EEXIST is tolerated because another creator may make the directory between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::last_os();
  return {};
}

}  // namespace

Result<bool> LoginAutostart::is_enabled() {
  auto path = autostart_entry_path(current_environment());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing entry or missing directory means disabled, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Error::last_os();
  }
  return S_ISREG(st.st_mode);
}

Result<void> LoginAutostart::enable() {
  auto env = current_environment();
  auto program = autostart_program(env);
  if (!program) return program.error();
  auto entry = autostart_entry_text(program->string());
  if (!entry) return entry.error();
  auto path = autostart_entry_path(env);
  if (auto made = make_dirs(path.parent_path()); !made) return made;
  return write_file_atomic(path, *entry, 0600);
}

Result<void> LoginAutostart::disable() {
  auto path = autostart_entry_path(current_environment());
  // An entry that is already absent returns unlink's error instead of success.
  if (::unlink(path.c_str()) != 0) return Error::last_os();
  return {};
}

Result<std::filesystem::path> autostart_program(const std::vector<std::string>& env) {
  // An AppImage found through the environment takes precedence over the executable's own path.
  if (auto appimage = own_appimage(env)) return *appimage;
  return own_executable();
}

Result<std::string> desktop_exec_value(std::string_view program) {
  // Invalid UTF-8 and control characters are rejected before any quoting.
  if (!text::is_valid_utf8(program)) {
    return Error("the program path is not valid UTF-8, so no desktop entry can name it");
  }
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7F) {
      return Error("the program path holds a control character, so no desktop entry can name it");
    }
  }
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // Second pass: the desktop entry string escaping doubles each backslash and percent sign. So
  // "/opt/a\$b" becomes "/opt/a\\$b", and /x%y becomes "/x%%y".
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

Result<std::string> autostart_entry_text(std::string_view program) {
  auto exec = desktop_exec_value(program);
  if (!exec) return exec.error();
  // Exec is the only line that varies; everything else is fixed text.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Quorvel Nimbrel\n"
         "Comment=Quorvel Nimbrel startup script\n"
         "Exec=" +
         *exec +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

}  // namespace qvn::desktop
