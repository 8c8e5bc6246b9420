// The shell's built-in application configuration. Nothing at run time changes it: the
// release feed address and the update verification key are build settings
// (QVN_UPDATE_FEED_URL, QVN_UPDATE_PUBKEY_FILE).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"

namespace qvn::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Quorvel";
  int width = 900;  // inner size, logical pixels
  int height = 640;
  int min_width = 860;
  int min_height = 560;
  bool centred = true;
  bool visible_at_start = false;
  bool transparent = true;  // only where the screen composites
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus_when_shown = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool on_all_workspaces = false;
  bool skip_taskbar = false;
};

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::vector<std::string> authors;
  WindowConfig main_window;
  // The agent program, packaged beside the shell.
  std::string companion_program = "binaries/qvnimbrel";
  // {"endpoints":[feed],"pubkey":base64 of the minisign public-key file}.
  Json updater;
};

// "MAJOR.MINOR.PATCH" with decimal parts and no leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The built-in release feed address.
std::string_view builtin_update_feed_url();
// The minisign public-key file as built in (two lines: comment, base64 key).
std::string_view builtin_update_pubkey_file();
// The key file's text in base64: the updater's "pubkey".
std::string builtin_update_pubkey();

// Builds the configuration; a version that does not parse is fatal.
ShellConfig build_shell_config();

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. The error
// when the thread cannot be created.
Result<void> run_with_stack(std::size_t stack_bytes, void (*body)(void*), void* argument);

}  // namespace qvn::desktop
