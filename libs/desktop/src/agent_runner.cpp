#include "qvnimbrel/desktop/agent_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/config/ports.hpp"

namespace qvn::desktop {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLog = "qvnimbrel_shell::agent_runner";
// The agent's error output kept for the failure text: its last 64 KiB.
constexpr std::size_t kKeptErrorBytes = 64 * 1024;

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// ["start", "--yes"], the list form of the log field.
std::string listed(const std::vector<std::string>& args) {
  std::string out = "[";
  for (const auto& arg : args) {
    if (out.size() > 1) out += ", ";
    out += '"' + text::utf8_lossy(arg) + '"';
  }
  return out + "]";
}

// Keeps the last kKeptErrorBytes of `buffer`, starting at a character boundary.
void keep_tail(std::string& buffer) {
  if (buffer.size() <= kKeptErrorBytes) return;
  std::size_t cut = buffer.size() - kKeptErrorBytes;
  while (cut < buffer.size() && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) ++cut;
  buffer.erase(0, cut);
}

// The length of `bytes` without an unfinished character at its end (at most 3 bytes), which
// the next read may complete. The cut is always before a byte that starts a character or is
// invalid on its own, so decoding both sides apart gives the decoding of the whole.
std::size_t without_unfinished_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    std::size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                         : byte >= 0xE0 && byte <= 0xEF ? 3
                         : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                        : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

// The agent's end as its reaper saw it; the reaper wakes the runner through a pipe.
struct ChildEnd {
  pid_t pid = -1;  // also the id of its process group: it leads a session of its own
  std::mutex mutex;
  std::optional<int> wait_status;
  std::atomic<bool> abandoned{false};  // its run ended before it did
  UniqueFd wake_read;
  UniqueFd wake_write;
};

}  // namespace

struct AgentRuns::State {
  // Agents started and not yet reaped.
  std::atomic<int> live{0};
  // The agent program of the last change, while it may still run. A change reaches its
  // state when the proxy port does, which can be before the agent has finished (a start
  // that found the proxy running still enables interception); the next change starts its
  // agent only once that one has ended, so a late start can never undo the stop that
  // followed it.
  std::mutex mutex;
  std::shared_ptr<ChildEnd> last;
};

namespace {

using RunsState = std::shared_ptr<AgentRuns::State>;

// False when the pipe or the thread could not be had.
bool start_reaper(pid_t pid, const std::shared_ptr<ChildEnd>& end, const RunsState& runs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  end->wake_read.reset(fds[0]);
  end->wake_write.reset(fds[1]);
  if (runs) runs->live.fetch_add(1);
  bool started = reap_in_background(pid, [end, runs](int status) {
    std::lock_guard lock(end->mutex);
    end->wait_status = status;
    if (runs) runs->live.fetch_sub(1);
    char byte = 1;
    [[maybe_unused]] auto n = ::write(end->wake_write.get(), &byte, 1);
  });
  if (!started && runs) runs->live.fetch_sub(1);
  return started;
}

constexpr auto kLastAgentWait = std::chrono::seconds(10);
// How long an agent ended with SIGKILL may take to be reaped.
constexpr auto kKilledAgentWait = std::chrono::seconds(2);

bool has_ended(ChildEnd& end) {
  std::lock_guard lock(end.mutex);
  return end.wait_status.has_value();
}

// Waits until the last change's agent has ended, at most kLastAgentWait; false when `stop`
// was requested meanwhile.
bool wait_for_last_agent(const std::stop_token& stop, const RunsState& runs) {
  if (!runs) return true;
  std::shared_ptr<ChildEnd> end;
  {
    std::lock_guard lock(runs->mutex);
    end = runs->last;
  }
  if (!end || has_ended(*end) || end->abandoned.load()) return true;
  log::debug(kLog, "waiting for the agent of the previous change to end");
  const auto deadline = Steady::now() + kLastAgentWait;
  while (!has_ended(*end)) {
    if (stop.stop_requested()) return false;
    if (Steady::now() >= deadline) {
      log::warn(kLog, "the agent of the previous change is still running; going on without it");
      return true;
    }
    pollfd fd{end->wake_read.get(), POLLIN, 0};
    ::poll(&fd, 1, 250);
  }
  return true;
}

// Reads what the agent still writes until it and every process sharing its error output
// closed it, or the task's stop (the shell ends), so the agent never writes into a closed
// pipe while the shell runs. Without a task for that the descriptor is just closed. Runs
// from a destructor: never throws.
void hand_to_drainer(UniqueFd fd, const TaskStarter& start) noexcept {
  if (!fd.valid() || !start) return;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto drain = [fd = std::make_shared<UniqueFd>(std::move(fd)),
                wake_read = std::make_shared<UniqueFd>(wake[0]),
                wake_write = std::make_shared<UniqueFd>(wake[1])](std::stop_token stop) {
    std::stop_callback woken(stop, [&wake_write] {
      char byte = 1;
      [[maybe_unused]] auto n = ::write(wake_write->get(), &byte, 1);
    });
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd->get(), POLLIN, 0}, {wake_read->get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };
  try {
    [[maybe_unused]] bool draining = start("agent-drain", std::move(drain));
  } catch (...) {
    // The descriptor goes with the body.
  }
}

class Run {
 public:
  Run(const AgentCommand& command, std::stop_token stop, const AgentRunOptions& options)
      : command_(command), stop_(std::move(stop)), options_(options) {}

  ~Run() { hand_to_drainer(std::move(err_), options_.start_task); }

  Result<void> go() {
    auto outcome = wait_for_state();
    if (end_ && stop_.stop_requested()) end_->abandoned.store(true);
    return outcome;
  }

 private:
  Result<void> wait_for_state() {
    auto program = options_.locate();
    if (!program) {
      return Error("could not locate the qvnimbrel sidecar: " + program.error().message);
    }
    if (!wait_for_last_agent(stop_, runs())) return Error(std::string(kAgentRunAbandoned));
    // A run abandoned before its agent started must not start it.
    if (stop_.stop_requested()) return Error(std::string(kAgentRunAbandoned));
    if (auto started = start(*program); !started) return started;
    log::debug(kLog, "waiting for protection state",
               {{"args", listed(command_.args)}, {"want", command_.wanted}});
    started_at_ = options_.now();
    for (;;) {
      if (stop_.stop_requested()) return Error(std::string(kAgentRunAbandoned));
      if (reached()) return {};
      wait_for_event();
      if (stop_.stop_requested()) return Error(std::string(kAgentRunAbandoned));
      if (reached()) return {};
      if (failed_exit_code_) {
        auto message = error_text();
        if (!message.empty()) return Error(message);
        return Error("qvnimbrel " + joined(command_.args) + " failed (exit " +
                     std::to_string(*failed_exit_code_) + ")");
      }
      // A stop ended by a signal did not say that the setting is off, and never will.
      if (!command_.wanted && end_signal_) {
        auto message = error_text();
        if (!message.empty()) return Error(message);
        return Error("qvnimbrel " + joined(command_.args) + " was ended by signal " +
                     std::to_string(*end_signal_));
      }
      // An agent that ended cleanly has done all it will: a port still not in the wanted
      // state once it had a moment to settle (a stopped proxy closes its port just after
      // `stop` returns) will not get there, and waiting on to the bound would hold the
      // protection change for nothing.
      if (clean_end_at_ && options_.now() - *clean_end_at_ >= options_.settle) {
        return Error(ended_text());
      }
      if (options_.now() - started_at_ > command_.bound) {
        end_overdue_agent();
        auto message = error_text();
        if (!message.empty()) return Error(message);
        return Error(std::string("protection did not turn ") + (command_.wanted ? "on" : "off") +
                     " within " + std::to_string(command_.bound.count()) + "s");
      }
    }
  }

  Result<void> start(const std::filesystem::path& program) {
    auto fail = [&](const Error& error) {
      return Error("could not run qvnimbrel " + joined(command_.args) + ": " + error.message);
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::last_os());
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    DetachedSpec spec;
    spec.process.argv.push_back(program.string());
    for (const auto& arg : command_.args) spec.process.argv.push_back(arg);
    spec.process.env = current_environment();
    spec.stderr_fd = write_end.get();
    spec.new_session = true;
    auto pid = spawn_detached(spec);
    if (!pid) return fail(pid.error());
    write_end.reset();
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
    err_ = std::move(read_end);
    end_ = std::make_shared<ChildEnd>();
    end_->pid = *pid;
    if (start_reaper(*pid, end_, runs())) {
      if (RunsState state = runs()) {
        std::lock_guard lock(state->mutex);
        state->last = end_;
      }
    } else {
      // Without the reaper's wake-up the exit is not seen: the run ends when the state is
      // reached or at its time bound. The child still has to be reaped, on a plain thread
      // when one can be had, else when the shell ends.
      end_.reset();
      reap_in_background(*pid);
    }
    return {};
  }

  RunsState runs() const { return options_.runs ? options_.runs->state() : nullptr; }

  // An agent still running at the bound is ended rather than left to act later (a `start`
  // waiting on a desktop tool that never returns would hold its lock, and every later start,
  // for good): its process group is sent SIGTERM, on which a `start` undoes what it set, and
  // what is left of it after the grace SIGKILL. Its reaper reaps it.
  void end_overdue_agent() {
    if (!end_ || exit_seen_) return;
    if (!signal_agent_group(SIGTERM) || wait_for_agent_end(options_.end_grace)) return;
    log::warn(kLog, "the agent did not end on SIGTERM; killing it",
              {{"args", listed(command_.args)}});
    if (signal_agent_group(SIGKILL)) (void)wait_for_agent_end(kKilledAgentWait);
  }

  // False once the agent was reaped: its id may name another process by then.
  bool signal_agent_group(int signal) {
    std::lock_guard lock(end_->mutex);
    if (end_->wait_status) return false;
    ::kill(-end_->pid, signal);
    return true;
  }

  bool wait_for_agent_end(milliseconds limit) {
    const auto deadline = Steady::now() + limit;
    while (!has_ended(*end_)) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now());
      if (left.count() <= 0) return false;
      pollfd fd{end_->wake_read.get(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
    }
    return true;
  }

  bool reached() {
    if (options_.probe() != command_.wanted) return false;
    // Off is reached when `stop` says so too: the proxy closes its port before `stop` has
    // cleared the desktop proxy setting, and a `stop` that could not clear it exits with a
    // failure. Without a reaper the exit is never seen, and the port alone decides.
    if (!command_.wanted && end_ && !clean_end_at_) return false;
    auto ms = std::chrono::duration_cast<milliseconds>(options_.now() - started_at_).count();
    log::info(kLog, "protection reached the requested state",
              {{"args", listed(command_.args)}, {"want", command_.wanted}, {"ms", ms}});
    return true;
  }

  void read_error_output() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(err_.get(), buf, sizeof buf);
      if (n > 0) {
        take_error_bytes(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      err_.reset();  // end of the output, or an error that ends it
      buffer_ += text::utf8_lossy(unfinished_);
      unfinished_.clear();
      keep_tail(buffer_);
      return;
    }
  }

  // A character may be split between two reads: its first bytes wait for the rest.
  void take_error_bytes(std::string_view bytes) {
    std::string joined_bytes = std::move(unfinished_);
    joined_bytes.append(bytes);
    std::size_t whole = without_unfinished_tail(joined_bytes);
    unfinished_ = joined_bytes.substr(whole);
    buffer_ += text::utf8_lossy(std::string_view(joined_bytes).substr(0, whole));
    keep_tail(buffer_);
  }

  // Why a run whose agent ended cleanly did not reach its state, with what the agent
  // wrote to its error output, if anything.
  std::string ended_text() const {
    std::string text = command_.wanted
                           ? "the proxy stopped right after it started: qvnimbrel " +
                                 joined(command_.args) + " ended, but the proxy is not listening"
                           : "the proxy is still running: qvnimbrel " + joined(command_.args) +
                                 " ended, but the proxy still accepts connections";
    if (auto output = error_text(); !output.empty()) text += "\n" + output;
    return text;
  }

  // The error output so far, trimmed; an unfinished last character counts as invalid.
  std::string error_text() const {
    std::string output = buffer_ + text::utf8_lossy(unfinished_);
    keep_tail(output);
    return std::string(text::trim(output));
  }

  void take_exit() {
    char drain[16];
    while (::read(end_->wake_read.get(), drain, sizeof drain) > 0) {
    }
    std::optional<int> status;
    {
      std::lock_guard lock(end_->mutex);
      status = end_->wait_status;
    }
    if (!status) return;
    exit_seen_ = true;
    if (!WIFEXITED(*status)) {
      // Ended by a signal: what a start began may still finish.
      if (WIFSIGNALED(*status)) end_signal_ = WTERMSIG(*status);
      if (err_.valid()) read_error_output();
      return;
    }
    if (WEXITSTATUS(*status) != 0) failed_exit_code_ = WEXITSTATUS(*status);
    if (WEXITSTATUS(*status) == 0) clean_end_at_ = options_.now();
    // Everything the agent wrote before it ended is in the pipe already.
    if (err_.valid()) read_error_output();
  }

  // Waits at most event_wait for the agent's next piece of error output or its end.
  void wait_for_event() {
    pollfd fds[2];
    nfds_t count = 0;
    int err_index = -1, exit_index = -1;
    if (err_.valid()) {
      fds[count] = {err_.get(), POLLIN, 0};
      err_index = static_cast<int>(count++);
    }
    if (end_ && !exit_seen_) {
      fds[count] = {end_->wake_read.get(), POLLIN, 0};
      exit_index = static_cast<int>(count++);
    }
    auto wait = static_cast<int>(options_.event_wait.count());
    if (count == 0) {
      std::this_thread::sleep_for(options_.event_wait);
      return;
    }
    int n = ::poll(fds, count, wait);
    if (n <= 0) return;
    if (err_index >= 0 && fds[err_index].revents != 0) read_error_output();
    if (exit_index >= 0 && fds[exit_index].revents != 0) take_exit();
  }

  const AgentCommand& command_;
  std::stop_token stop_;
  const AgentRunOptions& options_;
  Steady::time_point started_at_{};
  UniqueFd err_;
  std::shared_ptr<ChildEnd> end_;
  bool exit_seen_ = false;
  std::optional<int> failed_exit_code_;
  std::optional<Steady::time_point> clean_end_at_;  // when an exit with status 0 was seen
  std::optional<int> end_signal_;                   // the signal that ended the agent
  std::string buffer_;
  std::string unfinished_;  // the first bytes of a character the next read may complete
};

}  // namespace

AgentCommand agent_command(bool enabled) {
  if (enabled) return AgentCommand{{"start", "--yes"}, std::chrono::seconds(90), true};
  return AgentCommand{{"stop"}, std::chrono::seconds(30), false};
}

bool probe_proxy_port() {
  // Only this user's listener counts: another user's on the same port is not the agent.
  return intercept::probe_port(config::agent_ports(config::current_uid()).proxy, kProxyProbeTimeout)
      .own_user();
}

Result<std::filesystem::path> locate_agent_program() {
  auto exe = own_executable();
  if (!exe) return exe.error();
  std::filesystem::path agent = exe->parent_path() / "qvnimbrel";
  struct stat st {};
  if (::stat(agent.c_str(), &st) != 0) return Error::last_os();
  return agent;
}

Result<void> run_agent_until_state(const AgentCommand& command, std::stop_token stop,
                                   const AgentRunOptions& options) {
  Run run(command, std::move(stop), options);
  return run.go();
}

AgentRuns::AgentRuns() : state_(std::make_shared<State>()) {}

bool AgentRuns::running() const {
  return state_->live.load() > 0;
}

RealAgentRunner::RealAgentRunner(TaskStarter start_task) {
  options_.start_task = std::move(start_task);
  options_.runs = &runs_;
}

Result<void> RealAgentRunner::run(const AgentCommand& command, std::stop_token stop) {
  return run_agent_until_state(command, std::move(stop), options_);
}

bool RealAgentRunner::agents_running() {
  return runs_.running();
}

bool RealPortProbes::proxy_listening() {
  return probe_proxy_port();
}

intercept::AgentPortsProbe RealPortProbes::agent_ports() {
  return intercept::probe_agent_ports();
}

}  // namespace qvn::desktop
