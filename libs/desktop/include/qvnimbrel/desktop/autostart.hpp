// The login autostart entry of the shell: a desktop entry `qvnimbrel-shell.desktop` in
// the user's autostart folder that starts this executable (or its AppImage) at login, so
// that protection comes back after a reboot.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/config/paths.hpp"

namespace qvn::desktop {

// The entry's path rule is the configuration's: the agent's uninstall removes the entry.
using config::autostart_entry_path;
using config::kAutostartFileName;

// The program the entry starts: this process's own AppImage (own_appimage), else the
// running executable (links resolved).
Result<std::filesystem::path> autostart_program(const std::vector<std::string>& env);

// The Exec= value for `program`: double-quoted with `"`, `` ` ``, `$` and `\` escaped by a
// backslash, then every backslash doubled (the value is a key-file string) and `%` written
// as `%%`. A control character or invalid UTF-8 in the path is an error.
Result<std::string> desktop_exec_value(std::string_view program);

// The whole entry for `program`.
Result<std::string> autostart_entry_text(std::string_view program);

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

// The entry of this process's environment (read at each call): is-enabled is whether the
// path is a regular file (not followed when a link); enable creates missing directories
// with mode 0700 and writes the entry atomically with mode 0600; disable removes it.
class LoginAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;
};

}  // namespace qvn::desktop
