#include "qvnimbrel/base/process.hpp"

#include "qvnimbrel/base/detached_thread.hpp"
#include "qvnimbrel/base/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  explicit SpawnAttr(bool new_session) {
    posix_spawnattr_init(&a_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&a_, &all);
    posix_spawnattr_setsigmask(&a_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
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
  SpawnAttr attr(new_session);
  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, program->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return Error::os(rc);
  return pid;
}

int wait_for(pid_t pid, int& term_signal) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) term_signal = WTERMSIG(status);
  return -1;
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
  auto pid = spawn(spec, actions, false);
  if (!pid) return pid.error();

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
  auto deadline = spec.timeout ? std::chrono::steady_clock::now() + *spec.timeout
                               : std::chrono::steady_clock::time_point::max();
  Fd out_r = std::move(out->first), err_r = std::move(err->first);
  char buf[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.get() >= 0) {
      fds[n] = {out_r.get(), POLLIN, 0};
      idx_out = n++;
    }
    if (err_r.get() >= 0) {
      fds[n] = {err_r.get(), POLLIN, 0};
      idx_err = n++;
    }
    if (stdin_w.get() >= 0) {
      fds[n] = {stdin_w.get(), POLLOUT, 0};
      idx_in = n++;
    }
    int wait_ms = -1;
    if (spec.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(*pid, SIGKILL);
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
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
  result.exit_code = wait_for(*pid, result.term_signal);
  if (timed_out) return Error("the command did not finish in time", ETIMEDOUT);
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

bool reap_in_background(pid_t pid) {
  return start_detached_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

}  // namespace qvn
