// Child processes on posix_spawn: fixed argv, explicit environment, no shell,
// descriptors close-on-exec, default signal dispositions and mask in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/result.hpp"

namespace qvn {

struct ProcessSpec {
  // argv[0] is looked up in the PATH of `env` (then of this process) unless it holds a '/'.
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> env;
  // Written to the child's standard input, which is then closed. Empty: /dev/null.
  std::string stdin_data;
  // Optional working directory of the child.
  std::optional<std::string> cwd;
  // When set, the child is sent SIGKILL after this long and the run fails with ETIMEDOUT.
  std::optional<std::chrono::milliseconds> timeout;
  // A run that may be given up before the child ends.
  struct Cancel {
    // Wakes the wait whenever it turns readable; nothing is read from it here.
    int wake_fd = -1;
    // Asked before the child starts and whenever `wake_fd` turns readable: true gives the run
    // up. Answering false, it leaves `wake_fd` unreadable until something new arrives.
    std::function<bool()> asked;
  };
  // With a Cancel the child leads a process group of its own; a run given up sends that whole
  // group SIGKILL (what the child started goes with it), reaps the child and fails with
  // ECANCELED. A run given up before the start starts nothing.
  std::optional<Cancel> cancel;
};

struct ProcessOutput {
  int exit_code = -1;   // exit status when the child exited, else -1
  int term_signal = 0;  // the signal that ended it, else 0
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

// Runs the child to completion and captures both output streams (no deadlock on full
// pipes). Returns once the child has exited, with what it wrote: descendants left holding
// its output pipes are not waited for. Fails when the child cannot be started (os_code
// ENOENT when not found).
Result<ProcessOutput> run_process(const ProcessSpec& spec);

struct DetachedSpec {
  ProcessSpec process;
  int stdout_fd = -1;       // -1: /dev/null
  int stderr_fd = -1;       // -1: /dev/null
  bool new_session = true;  // setsid in the child
};

// Starts a child and does not wait for it. Returns its pid.
Result<pid_t> spawn_detached(const DetachedSpec& spec);

// Waits for the child `pid` on a background thread, so it does not linger as a zombie, then
// hands its wait status to `ended` there, when given. Only this pid is waited for, so no
// other child's status is taken. False when no thread could be started: the child is then
// reaped only when this process ends, and `ended` never runs.
bool reap_in_background(pid_t pid, std::function<void(int wait_status)> ended = {});

// The path of this process's program, as /proc/self/exe names it.
Result<std::filesystem::path> own_executable();

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// Returns env with NAME set to value (replacing any earlier entry).
std::vector<std::string> env_set(std::vector<std::string> env, const std::string& name,
                                 const std::string& value);
std::vector<std::string> env_unset(std::vector<std::string> env, const std::string& name);
std::optional<std::string> env_get(const std::vector<std::string>& env, const std::string& name);

// Finds an executable named `name` in the colon-separated `path_var`.
std::optional<std::string> find_executable(const std::string& name, const std::string& path_var);

// Process-wide console set-up for our programs: SIGPIPE ignored, SIGCHLD at its default (so
// that every wait for a child learns its status, whatever the launcher left), stdout
// line-buffered.
void init_console();

}  // namespace qvn
