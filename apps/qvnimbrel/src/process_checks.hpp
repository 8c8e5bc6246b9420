// Process ids read from files and /proc: parsing, validation, identity, signals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::cli {

// Trimmed text, an optional single '+', an unsigned 32-bit decimal number.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// The system's largest process id (/proc/sys/kernel/pid_max).
std::uint32_t system_pid_max();

// True when `pid` can name one single process: above 1 and at most `pid_max`.
// 0 would signal our own process group and 4294967295 (-1) every process.
bool is_single_process_id(std::uint32_t pid, std::uint32_t pid_max);

// True when `pid` is a live (not zombie) process of this effective user whose command
// line is `.../qvnimbrel proxy ...`.
bool is_own_agent_proxy(std::uint32_t pid);

// The ids of this user's running desktop shells (processes named exactly
// "qvnimbrel-shell"), from /proc.
std::vector<std::uint32_t> find_shell_pids();

// kill(pid, SIGTERM); true on success.
bool send_sigterm(std::uint32_t pid);

// True when the process exists and is not a zombie.
bool process_is_live(std::uint32_t pid);

// For a child of this process: true once it has ended (it is reaped here). For a process
// that is not our child, whether it is gone.
bool child_has_exited(pid_t pid);

// Whether process `pid` (this user's) holds a listening TCP socket on `port`: a listener of
// its network tables (/proc/{pid}/net/tcp and tcp6) whose socket is one of its descriptors.
bool process_listens_on(pid_t pid, std::uint16_t port);

// This user's live processes that hold a listening TCP socket on `port` among their
// descriptors (this process's network namespace).
std::vector<pid_t> own_processes_listening_on(std::uint16_t port);

// The command name of a process (/proc/{pid}/comm), trimmed; empty when it cannot be read.
std::string process_name(pid_t pid);

// Ends a child of ours: SIGTERM, up to `grace` for it to exit, then SIGKILL; reaps it.
void end_child(pid_t pid, int grace_ms = 2000);

}  // namespace qvn::cli
