/*
 * Composes the filesystem locations the program uses. Most sit in a state directory under HOME,
 * and CA files sit in a second directory under HOME; both read HOME from the process environment
 * on every call. Autostart, legacy web-view and tray-icon locations instead read an environment
 * list passed by the caller, following the XDG base-directory variables. The functions only join
 * path pieces, so creating any directory is left to the caller.
 */
#include "qvnimbrel/config/paths.hpp"

#include <cstdlib>

#include "qvnimbrel/base/process.hpp"

namespace qvn::config {
namespace {

// HOME joined with `name`, or `name` alone when HOME is unset or empty. The path
// join inserts one separator unless HOME already ends with one.
std::filesystem::path under_home(const char* name) {
  std::filesystem::path home = home_dir();
  // An unset or empty HOME gives a relative path such as ".quorvel", which then resolves against
  // the current working directory.
  if (home.empty()) return std::filesystem::path(name);
  return home / name;
}

}  // namespace

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  // Unset and empty are treated alike, so under_home never joins onto an empty root.
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home);
}

std::filesystem::path state_dir() {
  return under_home(".quorvel");
}

std::filesystem::path config_path() {
  return state_dir() / "config.json";
}
std::filesystem::path tools_path() {
  return state_dir() / "tools.json";
}
std::filesystem::path protection_path() {
  return state_dir() / "protection.json";
}
std::filesystem::path events_db_path() {
  return state_dir() / "events.db";
}
std::filesystem::path proxy_pid_path() {
  return state_dir() / "proxy.pid";
}
std::filesystem::path proxy_log_path() {
  return state_dir() / "qvnimbrel-proxy.log";
}

std::filesystem::path ca_dir() {
  return under_home(".mitmproxy");
}
std::filesystem::path ca_cert_path() {
  return ca_dir() / "mitmproxy-ca-cert.pem";
}
std::filesystem::path ca_key_path() {
  return ca_dir() / "mitmproxy-ca.pem";
}

namespace {

// $`variable` when it is an absolute path, else HOME joined with `fallback`.
std::filesystem::path xdg_dir(const std::vector<std::string>& env, const char* variable,
                              const char* fallback) {
  auto xdg = env_get(env, variable);
  // A relative or empty value is ignored, as the XDG base-directory rules ask; for example,
  // XDG_CONFIG_HOME="cfg" with HOME=/home/u gives /home/u/.config.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
  // HOME comes from the passed list, not from getenv; if it is missing there, the result is the
  // relative `fallback`.
  return std::filesystem::path(env_get(env, "HOME").value_or("")) / fallback;
}

constexpr const char* kShellProgramName = "qvnimbrel-shell";

}  // namespace

std::filesystem::path autostart_entry_path(const std::vector<std::string>& env) {
  // With XDG_CONFIG_HOME unset and HOME=/home/u, this is /home/u/.config/autostart/ followed by
  // kAutostartFileName.
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config") / "autostart" / std::string(kAutostartFileName);
}

std::filesystem::path web_view_data_dir() {
  return state_dir() / "webview" / "data";
}

std::filesystem::path web_view_cache_dir() {
  return state_dir() / "webview" / "cache";
}

std::filesystem::path legacy_web_view_cache_dir(const std::vector<std::string>& env) {
  return xdg_dir(env, "XDG_CACHE_HOME", ".cache") / kShellProgramName;
}

std::filesystem::path legacy_web_view_data_dir(const std::vector<std::string>& env) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share") / kShellProgramName;
}

std::optional<std::filesystem::path> tray_icon_dir(const std::vector<std::string>& env) {
  auto runtime = env_get(env, "XDG_RUNTIME_DIR");
  // Unlike xdg_dir, there is no fallback under HOME: a missing, empty or relative runtime
  // directory yields no tray-icon directory at all.
  if (!runtime || runtime->empty() || (*runtime)[0] != '/') return std::nullopt;
  return std::filesystem::path(*runtime) / kShellProgramName;
}

}  // namespace qvn::config
