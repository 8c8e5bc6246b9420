// Where the per-user files live. Every call recomputes its path from HOME; nothing is
// cached and nothing here fails or touches the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::config {

// The raw bytes of HOME, or the empty path when HOME is unset or empty.
std::filesystem::path home_dir();

// HOME joined with ".quorvel"; the bare relative ".quorvel" when HOME is unset or empty.
std::filesystem::path state_dir();

// Files of the state directory.
std::filesystem::path config_path();      // config.json
std::filesystem::path tools_path();       // tools.json
std::filesystem::path protection_path();  // protection.json
std::filesystem::path events_db_path();   // events.db
std::filesystem::path proxy_pid_path();   // proxy.pid
std::filesystem::path proxy_log_path();   // qvnimbrel-proxy.log

inline constexpr std::string_view kAutostartFileName = "qvnimbrel-shell.desktop";

// The shell's login autostart entry, written by its protection switch and removed by the
// agent's uninstall: $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is an absolute path,
// else $HOME/.config/autostart, joined with kAutostartFileName; `env` holds "NAME=value".
std::filesystem::path autostart_entry_path(const std::vector<std::string>& env);

// The shell's web view keeps its data (local storage and the like) and its cache in the
// state directory, so that removal takes them with it: webview/data and webview/cache.
std::filesystem::path web_view_data_dir();
std::filesystem::path web_view_cache_dir();

// Where earlier shells' web views wrote, by the toolkit's defaults for the program's name:
// $XDG_CACHE_HOME (else $HOME/.cache) and $XDG_DATA_HOME (else $HOME/.local/share), each
// taken only when it is an absolute path, joined with "qvnimbrel-shell". Removal deletes
// both; `env` holds "NAME=value".
std::filesystem::path legacy_web_view_cache_dir(const std::vector<std::string>& env);
std::filesystem::path legacy_web_view_data_dir(const std::vector<std::string>& env);

// The folder of the shell's tray icon files: $XDG_RUNTIME_DIR/qvnimbrel-shell when
// XDG_RUNTIME_DIR is an absolute path; none otherwise (the shell then makes a folder of its
// own under the temporary directory). `env` holds "NAME=value".
std::optional<std::filesystem::path> tray_icon_dir(const std::vector<std::string>& env);

// The local certificate authority's files: HOME/.mitmproxy/mitmproxy-ca-cert.pem and
// HOME/.mitmproxy/mitmproxy-ca.pem (relative to the working directory without HOME).
std::filesystem::path ca_dir();
std::filesystem::path ca_cert_path();
std::filesystem::path ca_key_path();

}  // namespace qvn::config
