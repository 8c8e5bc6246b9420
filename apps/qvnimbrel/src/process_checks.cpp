/*
 * Answers questions about processes from /proc: parses and bounds process ids, reads a process's
 * state, owner, command name and command line, finds this user's shells and agent proxy, and
 * matches listening TCP sockets to the processes that hold them. Socket matching reads listener
 * inodes from a network table and then looks for "socket:[inode]" among a process's descriptor
 * links. Signalling runs through is_single_process_id first, and end_child pairs signals with
 * polling waits that reap the child.
 */
#include "process_checks.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/own_user.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::cli {
namespace {

std::optional<std::string> read_proc(std::uint32_t pid, const char* leaf) {
  // Reads at most 1 MiB; any failure to read (gone, refused) gives nullopt.
  auto r = qvn::read_file("/proc/" + std::to_string(pid) + "/" + leaf, 1 << 20);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

bool owned_by_us(std::uint32_t pid) {
  struct stat st {};
  std::string dir = "/proc/" + std::to_string(pid);
  // The owner of the /proc/<pid> folder is the one is_own_user judges.
  return ::stat(dir.c_str(), &st) == 0 && is_own_user(st.st_uid);
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie).
char process_state(std::uint32_t pid) {
  auto stat = read_proc(pid, "stat");
  if (!stat) return '?';
  // The command name in parentheses may itself hold ')' or spaces, so the state is found from the
  // last ')': in "42 (a) b) S 1 ...", close is the second ')' and close + 2 is 'S'.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return '?';
  return (*stat)[close + 2];
}

bool is_live(std::uint32_t pid) {
  char state = process_state(pid);
  // '?' (unreadable or vanished), zombie and dead all count as not live.
  return state != '?' && state != 'Z' && state != 'X';
}

// The inodes of the listening sockets on `port` in a /proc/net/tcp or tcp6 table:
// "sl local_address rem_address st ... uid timeout inode", the port in hex after the colon,
// state 0A for a listener.
void listening_inodes(std::string_view table, std::uint16_t port, std::vector<std::string>& out) {
  char wanted[8];
  // Port 8080 gives ":1F90"; the table writes the port as four upper-case hex digits after the
  // address's colon.
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    const std::vector<std::string_view> columns = qvn::text::split_white_space(line);
    // The header line has "st" in column 3, so it is skipped along with every socket that is not
    // listening.
    if (columns.size() < 10 || columns[3] != "0A") continue;
    const std::string_view local = columns[1];
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    // An inode of "0" names no socket that a descriptor could hold.
    if (columns[9] != "0") out.emplace_back(columns[9]);
  }
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  text = qvn::text::trim(text);
  // A '+' is accepted here, so callers that read /proc folder names reject names starting with '+'
  // themselves.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    // Checked after each digit, so "4294967296" is refused before the 64-bit value could grow
    // further.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t system_pid_max() {
  auto text = qvn::read_file("/proc/sys/kernel/pid_max", 64);
  if (text) {
    if (auto v = parse_pid_text(*text)) return *v;
  }
  return 4194304;  // the kernel's upper bound on 64-bit systems
}

bool is_single_process_id(std::uint32_t pid, std::uint32_t pid_max) {
  return pid > 1 && pid <= pid_max;
}

bool is_own_agent_proxy(std::uint32_t pid) {
  if (!is_single_process_id(pid, system_pid_max())) return false;
  if (!owned_by_us(pid) || !is_live(pid)) return false;
  auto cmdline = read_proc(pid, "cmdline");
  if (!cmdline) return false;
  std::vector<std::string_view> argv;
  std::string_view rest = *cmdline;
  // Arguments are NUL-separated; a trailing NUL empties `rest` and ends the loop without adding an
  // empty argument.
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    argv.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return argv.size() >= 2 && base_name(argv[0]) == "qvnimbrel" && argv[1] == "proxy";
}

std::vector<std::uint32_t> find_shell_pids() {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid_text(entry->d_name);
    if (!pid || entry->d_name[0] == '+') continue;
    auto comm = read_proc(*pid, "comm");
    // comm ends with a newline, hence the trim before the exact comparison.
    if (!comm || qvn::text::trim(*comm) != "qvnimbrel-shell") continue;
    if (owned_by_us(*pid) && is_live(*pid)) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

bool send_sigterm(std::uint32_t pid) {
  if (!is_single_process_id(pid, system_pid_max())) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

}  // namespace qvn::cli

namespace qvn::cli {

bool process_is_live(std::uint32_t pid) {
  return is_live(pid);
}

bool child_has_exited(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Zero means our child still runs; an error such as ECHILD (not our child, or already reaped)
  // falls back to the /proc state.
  if (r == pid) return true;
  if (r == 0) return false;
  return !is_live(static_cast<std::uint32_t>(pid));
}

namespace {

// The inodes of the listening sockets on `port` in the network tables of `proc_dir`.
std::vector<std::string> listening_inodes_of(const std::string& proc_dir, std::uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    if (auto text = qvn::read_file(proc_dir + table, 1 << 24); text) {
      listening_inodes(*text, port, inodes);
    }
  }
  return inodes;
}

// Whether one of the descriptors of the process of `proc_dir` is one of these sockets.
bool holds_socket(const std::string& proc_dir, const std::vector<std::string>& inodes) {
  // With no listener on the port there is nothing to match, so the descriptor folder is not
  // opened.
  if (inodes.empty()) return false;
  DIR* fds = ::opendir((proc_dir + "/fd").c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(fds)) {
    char target[64];
    const std::string link = proc_dir + "/fd/" + entry->d_name;
    // readlink does not NUL-terminate, so only its `n` bytes are compared; "." and ".." fail here
    // and are skipped.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view named(target, static_cast<std::size_t>(n));
    for (const std::string& inode : inodes) {
      if (named == "socket:[" + inode + "]") found = true;
    }
    if (found) break;
  }
  ::closedir(fds);
  return found;
}

}  // namespace

bool process_listens_on(pid_t pid, std::uint16_t port) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  // The process's own tables are read, so its network namespace is the one searched.
  return holds_socket(dir, listening_inodes_of(dir, port));
}

std::vector<pid_t> own_processes_listening_on(std::uint16_t port) {
  std::vector<pid_t> found;
  // Inodes come from this process's tables, so processes in another network namespace never match.
  const std::vector<std::string> inodes = listening_inodes_of("/proc/self", port);
  if (inodes.empty()) return found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid_text(entry->d_name);
    if (!pid || entry->d_name[0] == '+' || !owned_by_us(*pid) || !is_live(*pid)) continue;
    if (holds_socket("/proc/" + std::to_string(*pid), inodes)) {
      found.push_back(static_cast<pid_t>(*pid));
    }
  }
  ::closedir(dir);
  return found;
}

std::string process_name(pid_t pid) {
  if (pid <= 0) return {};
  auto comm = read_proc(static_cast<std::uint32_t>(pid), "comm");
  if (!comm) return {};
  return qvn::text::utf8_lossy(qvn::text::trim(*comm));
}

void end_child(pid_t pid, int grace_ms) {
  if (pid <= 1) return;
  ::kill(pid, SIGTERM);
  // With the default 2000 ms, up to 100 polls 20 ms apart before SIGKILL.
  for (int waited = 0; waited < grace_ms; waited += 20) {
    if (child_has_exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  // After SIGKILL at most about a second is spent reaping; it returns whether or not the child was
  // seen to end.
  for (int i = 0; i < 100 && !child_has_exited(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qvn::cli
