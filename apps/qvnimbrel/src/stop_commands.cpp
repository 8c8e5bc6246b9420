// `qvnimbrel stop` and `qvnimbrel uninstall`.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "console.hpp"
#include "process_checks.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/own_user.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/intercept.hpp"

namespace qvn::cli {
namespace {

// What lstat says of a path: only "does not exist" (or a folder on the way that is not a
// folder) is absence; any other failure means the path could not be looked at, and whatever
// it names may still be there.
struct Looked {
  bool present = false;
  int error = 0;  // set when the path could not be looked at
  struct stat st {};
};

Looked look_at(const std::filesystem::path& path) {
  Looked looked;
  if (::lstat(path.c_str(), &looked.st) == 0) {
    looked.present = true;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    looked.error = errno;
  }
  return looked;
}

// "{what} {path} may remain: it cannot be read (…)", the item of the remaining list.
std::string unread_item(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + " may remain: it cannot be read (" +
         os_error_text(error) + ")";
}

// The outcome of stop_proxy_by_pid.
struct ProxyStop {
  std::optional<std::uint32_t> signalled;  // the pid that was sent SIGTERM
  std::optional<std::string> unread;       // proxy.pid could not be read: the proxy may run
};

// Ends the proxy recorded in proxy.pid and removes the file. Only a pid that names this
// user's own `qvnimbrel proxy` is signalled. A PID file that cannot be read (but is not
// missing) is a failure: the proxy it names may still run.
ProxyStop stop_proxy_by_pid() {
  ProxyStop stop;
  const auto pid_path = config::state_dir() / "proxy.pid";
  auto text = qvn::read_file(pid_path, 4096);
  const int code = text ? 0 : text.error().os_code;
  if (code == ENOENT || code == ENOTDIR) {
    out_line("  proxy:     no PID file — not running");
  } else if (code == EISDIR || code == EINVAL || code == EFBIG) {
    out_line("  proxy:     PID file unreadable — skipping");  // there, but no PID file
  } else if (!text) {
    out_line("  proxy:     FAILED (" + pid_path.string() +
             " — cannot be read: " + text.error().message + ")");
    stop.unread = "the proxy may still be running: " + pid_path.string() + " cannot be read (" +
                  text.error().message + ")";
  } else if (!qvn::text::is_valid_utf8(*text)) {
    out_line("  proxy:     no PID file — not running");
  } else if (auto pid = parse_pid_text(*text); !pid) {
    out_line("  proxy:     PID file unreadable — skipping");
  } else if (is_own_agent_proxy(*pid) && send_sigterm(*pid)) {
    out_line("  proxy:     stopped (pid " + std::to_string(*pid) + ")");
    stop.signalled = *pid;
  } else {
    out_line("  proxy:     not running (pid " + std::to_string(*pid) + " already gone)");
  }
  std::error_code ignored;
  std::filesystem::remove(pid_path, ignored);
  return stop;
}

// Gives a proxy that was just sent SIGTERM a bounded moment to close its port, so the
// port check that follows does not see a proxy that is already on its way out.
void wait_until_gone(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (process_is_live(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string error_text(const std::error_code& ec) {
  return qvn::Error::os(ec.value()).message;
}

// Deletes a folder of the shell's own outside the state directory, reported on one line
// whose value begins in column 22 like the other items. A symbolic link is removed, never
// followed.
void remove_shell_folder(std::string_view label, std::string_view what,
                         const std::filesystem::path& dir, std::vector<std::string>& remaining) {
  std::string line = "  ";
  line += label;
  line.resize(21, ' ');
  const Looked looked = look_at(dir);
  if (looked.error != 0) {
    out_line(line + "FAILED (" + dir.string() +
             " — cannot be read: " + os_error_text(looked.error) + ")");
    remaining.push_back(unread_item(what, dir, looked.error));
    return;
  }
  if (!looked.present) {
    out_line(line + "none");
    return;
  }
  std::string why;
  if (dir.is_relative()) {
    why = "refusing to delete a relative path (HOME is unset or empty)";
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) why = error_text(ec);
  }
  if (why.empty()) {
    out_line(line + "removed (" + dir.string() + ")");
    return;
  }
  out_line(line + "FAILED (" + dir.string() + " — " + why + ")");
  remaining.push_back(std::string(what) + " " + dir.string() + " remains: " + why);
}

// The shell's tray icon files, in a folder of its own under the runtime directory. Only a
// real folder of this user's goes (never what a link at its place points to); while a shell
// still runs, its icons stay with it.
void remove_tray_icon_folder(bool shell_up, std::vector<std::string>& remaining) {
  const std::string label = "  Tray icons:        ";
  const auto dir = config::tray_icon_dir(current_environment());
  const Looked looked = dir ? look_at(*dir) : Looked{};
  const struct stat& st = looked.st;
  if (!dir) {
    out_line(label + "not looked for (XDG_RUNTIME_DIR is not an absolute path)");
  } else if (looked.error != 0) {
    out_line(label + "FAILED (" + dir->string() +
             " — cannot be read: " + os_error_text(looked.error) + ")");
    remaining.push_back(unread_item("tray icon folder", *dir, looked.error));
  } else if (!looked.present) {
    out_line(label + "none");
  } else if (!S_ISDIR(st.st_mode) || !is_own_user(st.st_uid)) {
    out_line(label + "left in place (" + dir->string() + " is not this user's folder)");
  } else if (shell_up) {
    out_line(label + "KEPT - the app is still running");
  } else {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);  // removes symbolic links, never follows them
    if (ec) {
      out_line(label + "FAILED (" + dir->string() + " — " + error_text(ec) + ")");
      remaining.push_back("tray icon folder " + dir->string() + " remains: " + error_text(ec));
    } else {
      out_line(label + "removed (" + dir->string() + ")");
    }
  }
}

}  // namespace

int stop_command() {
  banner("stopping");
  const ProxyStop stopped = stop_proxy_by_pid();
  // A desktop proxy left pointing at the PAC script sends the browsers to a port that
  // nothing of ours serves any more (and that anyone may bind): that is not "stopped".
  if (auto cleared = intercept::clear_pac(); !cleared) {
    out_line("  intercept: FAILED (" + cleared.error().message + ")");
    error_line(cleared.error().message);
    return 1;
  }
  out_line("  intercept: PAC cleared (CA trust left in place)");
  if (stopped.unread) {
    error_line(*stopped.unread);
    return 1;
  }
  out_line("Stopped.");
  return 0;
}

int uninstall_command(bool keep_data) {
  out_line("Quorvel Nimbrel — uninstall (qvnimbrel " + std::string(kVersion) + ")");
  std::vector<std::string> remaining;
  const ProxyStop stopped = stop_proxy_by_pid();
  if (stopped.unread) remaining.push_back(*stopped.unread);

  const auto shells = find_shell_pids();
  if (shells.empty()) {
    out_line("  app:       not running");
  } else {
    for (auto pid : shells) send_sigterm(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
      if (std::chrono::steady_clock::now() >= deadline) {
        out_line("  app:       STILL RUNNING after 3s");
        break;
      }
      if (find_shell_pids().empty()) {
        out_line("  app:       stopped (" + std::to_string(shells.size()) + " process(es))");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  if (auto removed = intercept::uninstall_interception(); !removed) {
    out_line("  Interception:      FAILED (" + removed.error().message + ")");
    remaining.push_back("interception not fully removed: " + removed.error().message);
  } else {
    out_line("  Interception:      removed (PAC cleared, CA trust removed)");
  }

  // The shell's login autostart entry would start the app again at the next login, which
  // re-creates the state directory; it goes whatever else remains.
  const std::filesystem::path entry = config::autostart_entry_path(current_environment());
  if (const Looked looked = look_at(entry); looked.error != 0) {
    out_line("  Login autostart:   FAILED (" + entry.string() +
             " — cannot be read: " + os_error_text(looked.error) + ")");
    remaining.push_back(unread_item("login autostart entry", entry, looked.error));
  } else if (!looked.present) {
    out_line("  Login autostart:   none");
  } else if (entry.is_relative()) {
    const std::string why = "refusing to delete a relative path (HOME is unset or empty)";
    out_line("  Login autostart:   FAILED (" + entry.string() + " — " + why + ")");
    remaining.push_back("login autostart entry " + entry.string() + " remains: " + why);
  } else if (::unlink(entry.c_str()) != 0) {
    const std::string why = Error::last_os().message;
    out_line("  Login autostart:   FAILED (" + entry.string() + " — " + why + ")");
    remaining.push_back("login autostart entry " + entry.string() + " remains: " + why);
  } else {
    out_line("  Login autostart:   removed (" + entry.string() + ")");
  }

  // What earlier shells' web views wrote outside the state directory (today's lies inside
  // it and goes with it).
  remove_shell_folder("Web view data:", "web view data",
                      config::legacy_web_view_data_dir(current_environment()), remaining);
  remove_shell_folder("Web view cache:", "web view cache",
                      config::legacy_web_view_cache_dir(current_environment()), remaining);

  if (stopped.signalled) wait_until_gone(*stopped.signalled);
  const bool proxy_up =
      probe_tcp(SocketAddress::loopback_v4(config::agent_ports(config::current_uid()).proxy))
          .own_user();
  if (proxy_up) {
    remaining.push_back(
        "the proxy is STILL RUNNING and still intercepting - local state kept so it can be "
        "stopped with `qvnimbrel stop`");
  }
  const bool shell_up = !find_shell_pids().empty();
  if (shell_up) {
    remaining.push_back(
        "the desktop app is STILL RUNNING - local state kept; quit Quorvel Nimbrel and re-run "
        "`qvnimbrel uninstall`");
  }

  remove_tray_icon_folder(shell_up, remaining);

  const std::filesystem::path dir = config::state_dir();
  const Looked state = look_at(dir);
  if (proxy_up) {
    out_line("  Local state:       KEPT - the proxy is still running");
  } else if (shell_up) {
    out_line("  Local state:       KEPT - the app is still running");
  } else if (keep_data) {
    out_line("  Local state:       kept (--keep-data)");
  } else if (state.error != 0) {
    out_line("  Local state:       FAILED (" + dir.string() +
             " — cannot be read: " + os_error_text(state.error) + ")");
    remaining.push_back(unread_item("local state dir", dir, state.error));
  } else if (!state.present) {
    out_line("  Local state:       already absent (" + dir.string() + ")");
  } else if (dir.is_relative()) {
    // Without HOME the state directory is relative to wherever we were started from;
    // deleting it could remove an unrelated directory.
    const std::string why =
        "refusing to delete a relative state directory (HOME is unset or empty)";
    out_line("  Local state:       FAILED (" + dir.string() + " — " + why + ")");
    remaining.push_back("local state dir " + dir.string() + " remains: " + why);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // removes symbolic links, never follows them
    if (ec) {
      out_line("  Local state:       FAILED (" + dir.string() + " — " + error_text(ec) + ")");
      remaining.push_back("local state dir " + dir.string() + " remains: " + error_text(ec));
    } else {
      out_line("  Local state:       removed (" + dir.string() + ")");
    }
  }

  if (remaining.empty()) {
    out_line("Uninstall complete.");
    return 0;
  }
  err_line("Uninstall incomplete — the following remain:");
  for (const auto& item : remaining) err_line("  - " + item);
  return 1;
}

}  // namespace qvn::cli
