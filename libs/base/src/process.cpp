#include "qvnimbrel/base/process.hpp"

#include "qvnimbrel/base/detached_thread.hpp"
#include "qvnimbrel/base/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace qvn {
namespace {

using Fd = UniqueFd;

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os();
  return std::make_pair(Fd(fds[0]), Fd(fds[1]));
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class SpawnAttr {
 public:
  SpawnAttr(bool new_session, bool new_group) {
    posix_spawnattr_init(&a_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&a_, &all);
    posix_spawnattr_setsigmask(&a_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    if (new_group) {
      posix_spawnattr_setpgroup(&a_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&a_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

Result<std::string> resolve_program(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Error("no program to run", EINVAL);
  const std::string& name = spec.argv[0];
  if (name.find('/') != std::string::npos) return name;
  std::string path_var;
  if (auto p = env_get(spec.env, "PATH")) {
    path_var = *p;
  } else if (const char* own = std::getenv("PATH")) {
    path_var = own;
  } else {
    path_var = "/usr/local/bin:/usr/bin:/bin";
  }
  auto found = find_executable(name, path_var);
  if (!found) return Error::os(ENOENT);
  return *found;
}

Result<pid_t> spawn(const ProcessSpec& spec, SpawnActions& actions, bool new_session) {
  auto program = resolve_program(spec);
  if (!program) return program.error();
  for (const auto& a : spec.argv) {
    if (a.find('\0') != std::string::npos) return Error("argument contains a NUL byte", EINVAL);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str());
  // Libraries linked into the desktop shell open descriptors without close-on-exec; no
  // child may inherit one of them.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  SpawnAttr attr(new_session, !new_session && spec.cancel.has_value());
  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, program->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return Error::os(rc);
  return pid;
}

using Clock = std::chrono::steady_clock;

// A descriptor that turns readable when the child `pid` exits, or -1 on kernels without
// one. Called directly: the C library's own declaration is not usable from C++ everywhere.
int open_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Whether the run's Cancel gives it up now (a readable wake descriptor is asked first).
bool given_up(const ProcessSpec::Cancel& cancel) {
  return cancel.asked && cancel.asked();
}

// A child started by run_process. Tells without blocking whether it has exited, waits for
// it up to a deadline, and reaps it exactly once (after that its pid may belong to someone
// else, so it is never signalled again). A child that leads its own process group is ended
// with that whole group, signalled before the child is reaped, while its id still names it.
class Child {
 public:
  Child(pid_t pid, bool group) : pid_(pid), group_(group), exit_fd_(open_exit_fd(pid)) {}
  ~Child() { kill_and_reap(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Turns readable when the child exits; -1 when the kernel offers no such descriptor.
  int exit_fd() const { return exit_fd_.get(); }
  bool reaped() const { return reaped_; }

  // Reaps the child if it has exited. True when it has.
  bool check_exited() {
    if (reaped_) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    finish(got == pid_, status);
    return true;
  }

  // Waits until the child exits or `deadline` passes (max(): no limit), or `cancel` gives the
  // run up (then `cancelled` is set). True when it exited.
  bool wait_until(Clock::time_point deadline, const ProcessSpec::Cancel* cancel = nullptr,
                  bool* cancelled = nullptr) {
    if (reaped_) return true;
    if (deadline == Clock::time_point::max() && cancel == nullptr) {
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(pid_, &status, 0);
      } while (got < 0 && errno == EINTR);
      finish(got == pid_, status);
      return true;
    }
    while (!check_exited()) {
      long long left =
          deadline == Clock::time_point::max()
              ? 1 << 30
              : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
      if (left <= 0) return false;
      pollfd fds[2];
      nfds_t n = 0;
      if (exit_fd_.valid()) fds[n++] = {exit_fd_.get(), POLLIN, 0};
      const int cancel_at = cancel != nullptr && cancel->wake_fd >= 0 ? static_cast<int>(n) : -1;
      if (cancel_at >= 0) fds[n++] = {cancel->wake_fd, POLLIN, 0};
      // Without an exit descriptor, wake now and then to look whether the child has exited.
      const long long wait_ms = exit_fd_.valid() ? left : std::min<long long>(left, 10);
      if (::poll(fds, n, static_cast<int>(std::min<long long>(wait_ms, 1 << 30))) > 0 &&
          cancel_at >= 0 && fds[cancel_at].revents != 0 && given_up(*cancel)) {
        if (cancelled != nullptr) *cancelled = true;
        return false;
      }
    }
    return true;
  }

  void kill_and_reap() {
    if (reaped_) return;
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    wait_until(Clock::time_point::max());
  }

  void store_status(ProcessOutput& result) const {
    result.exit_code = -1;
    result.term_signal = 0;
    if (!status_known_) return;
    if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result.term_signal = WTERMSIG(status_);
  }

 private:
  // `known` is false when waitpid failed (the child was reaped elsewhere): no status then.
  void finish(bool known, int status) {
    reaped_ = true;
    status_known_ = known;
    status_ = status;
    exit_fd_.reset();
  }

  pid_t pid_;
  bool group_;
  Fd exit_fd_;
  bool reaped_ = false;
  bool status_known_ = false;
  int status_ = 0;
};

// Reads what is already buffered in `fd` without waiting for more. Everything the exited
// child wrote fits in the pipe's buffer, so reading at most its capacity takes all of it
// and stops a descendant that keeps writing from holding the caller here.
void read_buffered(Fd& fd, std::string& sink) {
  if (!fd.valid()) return;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  int capacity = ::fcntl(fd.get(), F_GETPIPE_SZ);
  std::size_t left = capacity > 0 ? static_cast<std::size_t>(capacity) : std::size_t{1} << 20;
  char buf[65536];
  while (left > 0) {
    ssize_t got = ::read(fd.get(), buf, std::min(left, sizeof buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    sink.append(buf, static_cast<std::size_t>(got));
    left -= static_cast<std::size_t>(got);
  }
  fd.reset();
}

}  // namespace

std::optional<std::string> find_executable(const std::string& name, const std::string& path_var) {
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in) return in.error();
  if (!out) return out.error();
  if (!err) return err.error();
  SpawnActions actions;
  if (spec.stdin_data.empty()) {
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(actions.get(), in->first.get(), 0);
  }
  posix_spawn_file_actions_adddup2(actions.get(), out->second.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err->second.get(), 2);
  constexpr int kGivenUp = ECANCELED;
  if (spec.cancel && given_up(*spec.cancel)) {
    return Error("the command was not started: it was given up", kGivenUp);
  }
  auto pid = spawn(spec, actions, false);
  if (!pid) return pid.error();
  Child child(*pid, spec.cancel.has_value());

  in->first.reset();
  out->second.reset();
  err->second.reset();
  Fd stdin_w = std::move(in->second);
  if (spec.stdin_data.empty())
    stdin_w.reset();
  else
    ::fcntl(stdin_w.get(), F_SETFL, O_NONBLOCK);

  ProcessOutput result;
  std::size_t written = 0;
  bool timed_out = false;
  bool cancelled = false;
  const ProcessSpec::Cancel* cancel =
      spec.cancel && spec.cancel->wake_fd >= 0 ? &*spec.cancel : nullptr;
  const auto deadline = spec.timeout ? Clock::now() + *spec.timeout : Clock::time_point::max();
  Fd out_r = std::move(out->first), err_r = std::move(err->first);
  char buf[65536];
  // Reads until both pipes close or the child exits: a descendant that inherited the pipes
  // may hold them open long after the child is gone, and is not waited for.
  while (out_r.valid() || err_r.valid()) {
    pollfd fds[5];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_exit = -1, idx_cancel = -1;
    if (out_r.valid()) {
      fds[n] = {out_r.get(), POLLIN, 0};
      idx_out = n++;
    }
    if (err_r.valid()) {
      fds[n] = {err_r.get(), POLLIN, 0};
      idx_err = n++;
    }
    if (stdin_w.valid()) {
      fds[n] = {stdin_w.get(), POLLOUT, 0};
      idx_in = n++;
    }
    if (child.exit_fd() >= 0) {
      fds[n] = {child.exit_fd(), POLLIN, 0};
      idx_exit = n++;
    }
    if (cancel != nullptr) {
      fds[n] = {cancel->wake_fd, POLLIN, 0};
      idx_cancel = n++;
    }
    // Without an exit descriptor, wake now and then to look whether the child has exited.
    long long wait_ms = idx_exit >= 0 ? -1 : 50;
    if (spec.timeout) {
      long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        if (!child.check_exited()) timed_out = true;
        break;
      }
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n),
                    static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((idx_exit < 0 || fds[idx_exit].revents != 0) && child.check_exited()) break;
    if (idx_cancel >= 0 && fds[idx_cancel].revents != 0 && given_up(*cancel)) {
      cancelled = true;
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0)
        sink.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        fd.reset();
    };
    drain(idx_out, out_r, result.out);
    drain(idx_err, err_r, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(stdin_w.get(), spec.stdin_data.data() + written,
                            spec.stdin_data.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == spec.stdin_data.size()) {
        stdin_w.reset();
      }
    }
  }
  stdin_w.reset();
  if (child.reaped()) {
    read_buffered(out_r, result.out);
    read_buffered(err_r, result.err);
  } else if (!timed_out && !cancelled && !child.wait_until(deadline, cancel, &cancelled)) {
    timed_out = !cancelled;
  }
  if (cancelled) {
    child.kill_and_reap();
    return Error("the command was ended before it finished: it was given up", kGivenUp);
  }
  if (timed_out) {
    child.kill_and_reap();
    return Error("the command did not finish in time", ETIMEDOUT);
  }
  child.store_status(result);
  return result;
}

Result<pid_t> spawn_detached(const DetachedSpec& spec) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (spec.stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(actions.get(), spec.stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  if (spec.stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(actions.get(), spec.stderr_fd, 2);
  else
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  return spawn(spec.process, actions, spec.new_session);
}

bool reap_in_background(pid_t pid, std::function<void(int wait_status)> ended) {
  return start_detached_thread([pid, ended = std::move(ended)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ended) ended(status);
  });
}

Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::os(ec.value());
  return path;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> env_set(std::vector<std::string> env, const std::string& name,
                                 const std::string& value) {
  env = env_unset(std::move(env), name);
  env.push_back(name + "=" + value);
  return env;
}

std::vector<std::string> env_unset(std::vector<std::string> env, const std::string& name) {
  std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  return env;
}

std::optional<std::string> env_get(const std::vector<std::string>& env, const std::string& name) {
  std::string prefix = name + "=";
  for (const auto& e : env) {
    if (e.starts_with(prefix)) return e.substr(prefix.size());
  }
  return std::nullopt;
}

void init_console() {
  std::signal(SIGPIPE, SIG_IGN);
  // SIGCHLD at its default, whatever the launcher left: ignored (as some language runtimes
  // and supervisors leave it), the kernel reaps every child itself and no wait learns how a
  // child ended. Children started from here inherit the default too.
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  sigemptyset(&child_default.sa_mask);
  ::sigaction(SIGCHLD, &child_default, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

}  // namespace qvn
