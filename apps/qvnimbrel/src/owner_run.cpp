#include "owner_run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include "held_signals.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "visible_controls.hpp"

namespace qvn::cli {
namespace {

// The signals that would end this process and that it hands on to the child instead: those
// a terminal, a supervisor or `kill` send. Faults raised by this process's own code are not
// among them.
constexpr std::array<int, 13> kForwarded = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                            SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                            SIGXFSZ, SIGPOLL, SIGPWR};

// Where the child reports the step that failed before it could run the program.
enum class Step : int { session = 1, descriptors, signals, ids, rights_kept, run };

struct ChildFailure {
  int step = 0;
  int error = 0;
};

// Everything the child needs, made before the fork: between fork and exec the child makes no
// allocation and takes no lock, since another thread of this process may have held one.
struct Prepared {
  const HomeOwner* owner = nullptr;
  const char* program = nullptr;
  const char* home = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int null_in = -1;
  int out = -1;
  int err = -1;
  int report = -1;
  pid_t parent = 0;
};

// A descriptor moved above 0-2, close-on-exec, so that the child's dup2 onto 0-2 can never
// overwrite one it still needs, whatever this process was started with.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (!fd.valid()) return Error::last_os();
  if (fd.get() > 2) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved.valid()) return Error::last_os();
  return moved;
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os();
  auto read_end = above_stdio(UniqueFd(fds[0]));
  auto write_end = above_stdio(UniqueFd(fds[1]));
  if (!read_end) return read_end.error();
  if (!write_end) return write_end.error();
  return std::make_pair(std::move(*read_end), std::move(*write_end));
}

// True when this process holds no capability at all, none to be handed on through execve
// either: leaving root's ids keeps none unless something set the process up to keep them.
bool holds_no_capability() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const auto& part : data) {
    if (part.effective != 0 || part.permitted != 0) return false;
  }
  return true;
}

[[noreturn]] void fail(int report, Step step, int error) {
  const ChildFailure failure{static_cast<int>(step), error};
  (void)!::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// The child, from fork to exec: only async-signal-safe calls (the id changes are plain
// system calls in a child that has one thread).
[[noreturn]] void become_owner(const Prepared& p) {
  int report = p.report;
  if (::setsid() < 0) fail(report, Step::session, errno);
  if (::dup2(p.null_in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) {
    fail(report, Step::descriptors, errno);
  }
  // The report pipe goes to 3 (close-on-exec, so a run that starts closes it); every other
  // descriptor goes now.
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) fail(report, Step::descriptors, errno);
    report = 3;
  }
  if (::close_range(4, ~0U, 0) != 0) fail(report, Step::descriptors, errno);

  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &by_default, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(report, Step::signals, errno);

  const HomeOwner& owner = *p.owner;
  if (::setgroups(owner.groups.size(), owner.groups.data()) != 0 ||
      ::setresgid(owner.gid, owner.gid, owner.gid) != 0 ||
      ::setresuid(owner.uid, owner.uid, owner.uid) != 0) {
    fail(report, Step::ids, errno);
  }
  // Every id must be the owner's, and root out of reach for good.
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
      ruid != owner.uid || euid != owner.uid || suid != owner.uid || rgid != owner.gid ||
      egid != owner.gid || sgid != owner.gid || !holds_no_capability() || ::setuid(0) == 0 ||
      (owner.gid != 0 && ::setgid(0) == 0) || ::geteuid() == 0) {
    fail(report, Step::rights_kept, 0);
  }
  // Root's process gone (killed outright), nothing hands this run its signals or reads its
  // output any more: it ends too.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  if (::getppid() != p.parent) ::_exit(128 + SIGTERM);
  // Root's working folder is not kept: the user could reach what lies below it through
  // /proc/PID/cwd, past folders only root may enter.
  if (::chdir(p.home) != 0 && ::chdir("/") != 0) fail(report, Step::run, errno);
  ::execve(p.program, p.argv.data(), p.envp.data());
  fail(report, Step::run, errno);
}

std::string failure_text(const ChildFailure& failure, const HomeOwner& owner) {
  const std::string who = owner.name + " (uid " + std::to_string(owner.uid) + ")";
  switch (static_cast<Step>(failure.step)) {
    case Step::rights_kept:
      return "could not go on as " + who + ": root's rights could still be taken back";
    case Step::run:
      return "could not run qvnimbrel again as " + who + ": " + os_error_text(failure.error);
    default:
      return "could not go on as " + who + ": " + os_error_text(failure.error);
  }
}

// Writes all of `text` to `fd`. False when the reader is gone (or the descriptor unusable).
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put > 0) {
      text.remove_prefix(static_cast<std::size_t>(put));
    } else if (put < 0 && errno == EAGAIN) {
      pollfd wait{fd, POLLOUT, 0};
      (void)::poll(&wait, 1, -1);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// One of the child's output streams, passed on to this process's descriptor `to`.
class Relay {
 public:
  Relay(UniqueFd from, int to) : from_(std::move(from)), to_(to), shown_(::isatty(to) == 1) {
    ::fcntl(from_.get(), F_SETFL, ::fcntl(from_.get(), F_GETFL) | O_NONBLOCK);
  }

  bool open() const { return from_.valid(); }
  int fd() const { return from_.get(); }

  // Passes on what one read gives. A closed pipe or a reader of ours that is gone ends it.
  void pass_once() {
    char buffer[65536];
    const ssize_t got = ::read(from_.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) return close();
    if (!write_all(to_, shown(std::string_view(buffer, static_cast<std::size_t>(got))))) {
      from_.reset();  // the child's writes now fail, as they would on a closed terminal
    }
  }

  // After the child has exited: what is already in the pipe, and no more. Whatever started
  // from the child and still holds the pipe may write on, and is not waited for.
  void drain() {
    if (!open()) return;
    const int capacity = ::fcntl(from_.get(), F_GETPIPE_SZ);
    std::size_t left = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
    char buffer[65536];
    while (left > 0 && open()) {
      const ssize_t got = ::read(from_.get(), buffer, std::min(left, sizeof buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      left -= static_cast<std::size_t>(got);
      if (!write_all(to_, shown(std::string_view(buffer, static_cast<std::size_t>(got))))) break;
    }
    close();
  }

 private:
  std::string shown(std::string_view bytes) {
    return shown_ ? controls_.feed(bytes) : std::string(bytes);
  }
  void close() {
    if (shown_) (void)write_all(to_, controls_.finish());
    from_.reset();
  }

  UniqueFd from_;
  int to_;
  bool shown_;
  VisibleControls controls_;
};

// The forwarded signals that are not ignored here (a run under nohup keeps ignoring SIGHUP),
// and SIGCHLD, which tells that the child has exited.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kForwarded) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  sigaddset(&set, SIGCHLD);
  return set;
}

// Relays until the child has exited and returns its wait status.
int relay_until_exit(pid_t child, int signals, Relay& out, Relay& err) {
  std::optional<int> status;
  while (!status) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {signals, POLLIN, 0};
    const int out_at = out.open() ? static_cast<int>(n) : -1;
    if (out.open()) fds[n++] = {out.fd(), POLLIN, 0};
    const int err_at = err.open() ? static_cast<int>(n) : -1;
    if (err.open()) fds[n++] = {err.fd(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_at >= 0 && fds[out_at].revents != 0) out.pass_once();
    if (err_at >= 0 && fds[err_at].revents != 0) err.pass_once();
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) {
        (void)::kill(child, static_cast<int>(info.ssi_signo));
        continue;
      }
      int wait_status = 0;
      pid_t got;
      do {
        got = ::waitpid(child, &wait_status, WNOHANG);
      } while (got < 0 && errno == EINTR);
      if (got == child) status = wait_status;
      if (got < 0) status = 0;  // reaped elsewhere: nothing is known of how it ended
    }
  }
  if (!status) {  // poll failed: wait for the child all the same
    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    status = wait_status;
  }
  out.drain();
  err.drain();
  return *status;
}

// The signal mask this process had before it began to watch; put back however it returns.
class WatchedSignals {
 public:
  WatchedSignals() {
    sigset_t set = watched_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    fd_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~WatchedSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  WatchedSignals(const WatchedSignals&) = delete;
  WatchedSignals& operator=(const WatchedSignals&) = delete;
  int fd() const { return fd_.get(); }

 private:
  sigset_t previous_{};
  UniqueFd fd_;
};

}  // namespace

Result<int> run_as_owner(const HomeOwner& owner, const std::string& home,
                         const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::function<void()>& on_switched) {
  const std::string who = owner.name + " (uid " + std::to_string(owner.uid) + ")";
  auto program = own_executable();
  if (!program) return program.error().with_context("could not run qvnimbrel again as " + who);
  const std::string program_path = program->string();
  auto null_in = above_stdio(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  auto out = make_pipe();
  auto err = make_pipe();
  auto report = make_pipe();
  for (const Error* e : {null_in ? nullptr : &null_in.error(), out ? nullptr : &out.error(),
                         err ? nullptr : &err.error(), report ? nullptr : &report.error()}) {
    if (e != nullptr) return e->with_context("could not go on as " + who);
  }

  Prepared p;
  p.owner = &owner;
  p.program = program_path.c_str();
  p.home = home.c_str();
  for (const std::string& a : argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  for (const std::string& v : env) p.envp.push_back(const_cast<char*>(v.c_str()));
  p.envp.push_back(nullptr);
  p.null_in = null_in->get();
  p.out = out->second.get();
  p.err = err->second.get();
  p.report = report->second.get();
  p.parent = ::getpid();

  // Signals are watched from before the fork, so none meant for the run is lost in between.
  WatchedSignals signals;
  if (signals.fd() < 0) return Error::last_os().with_context("could not go on as " + who);
  std::fflush(stdout);
  std::fflush(stderr);
  // fork and exec, not posix_spawn: the child changes its ids between the two, which
  // posix_spawn cannot do.
  const pid_t child = ::fork();
  if (child < 0) return Error::last_os().with_context("could not go on as " + who);
  if (child == 0) become_owner(p);

  null_in->reset();
  out->second.reset();
  err->second.reset();
  report->second.reset();
  ChildFailure failure;
  ssize_t got;
  do {
    got = ::read(report->first.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  report->first.reset();
  if (got > 0) {
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof failure)) failure = {static_cast<int>(Step::run), EIO};
    return Error(failure_text(failure, owner));
  }
  if (on_switched) on_switched();
  std::fflush(stdout);
  std::fflush(stderr);

  Relay out_relay(std::move(out->first), STDOUT_FILENO);
  Relay err_relay(std::move(err->first), STDERR_FILENO);
  const int status = relay_until_exit(child, signals.fd(), out_relay, err_relay);
  if (WIFSIGNALED(status)) die_of_signal(WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace qvn::cli
