#include "owner_run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "held_signals.hpp"
#include "owner_relay.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn::cli {
namespace {

// The signals that would end this process and that it hands on to the child instead: those
// a terminal, a supervisor or `kill` send. Faults raised by this process's own code are not
// among them.
constexpr std::array<int, 13> kForwarded = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                            SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                            SIGXFSZ, SIGPOLL, SIGPWR};

// Where the child reports the step that failed before it could run the program.
enum class Step : int {
  session = 1,
  descriptors,
  signals,
  undumpable,
  ids,
  rights_kept,
  keyring,
  run
};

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
  // Until the exec this child holds a copy of root's memory: once its ids are the user's, the
  // user could attach to it or read it, were it dumpable.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail(report, Step::undumpable, errno);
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
  // Root's umask may let others write what the run creates in the home (the CA folder, the
  // PID file, the log): the run and all it starts never get one looser than 022.
  ::umask(::umask(022) | 022);

  const HomeOwner& owner = *p.owner;
  if (::setgroups(owner.groups.size(), owner.groups.data()) != 0 ||
      ::setresgid(owner.gid, owner.gid, owner.gid) != 0 ||
      ::setresuid(owner.uid, owner.uid, owner.uid) != 0) {
    fail(report, Step::ids, errno);
  }
  // Each change of ids set the dumpable flag from fs.suid_dumpable again; only its debugging
  // value 1 leaves it set, for the moment between the change and this call.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail(report, Step::undumpable, errno);
  // Every id must be the owner's, and root out of reach for good.
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
      ruid != owner.uid || euid != owner.uid || suid != owner.uid || rgid != owner.gid ||
      egid != owner.gid || sgid != owner.gid || !holds_no_capability() || ::setuid(0) == 0 ||
      (owner.gid != 0 && ::setgid(0) == 0) || ::geteuid() == 0) {
    fail(report, Step::rights_kept, 0);
  }
  // Root's session keyring would stay this process's, and every process it starts would hold
  // it and the keys root keeps there: it joins a new one of the user's own, as a login does.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) {
    const int error = errno;
    // Where keyrings are missing, or refused to this process (and so to all it starts, a
    // filter being inherited), no keyring of root's can be reached either.
    const bool no_keyrings =
        (error == ENOSYS || error == EPERM) &&
        ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) < 0;
    if (!no_keyrings) fail(report, Step::keyring, error);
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
    case Step::keyring:
      return "could not go on as " + who +
             ": could not give it a keyring of its own: " + os_error_text(failure.error);
    case Step::run:
      return "could not run qvnimbrel again as " + who + ": " + os_error_text(failure.error);
    default:
      return "could not go on as " + who + ": " + os_error_text(failure.error);
  }
}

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

// Ends this process by `signal`, as the child ended or as a signal meant for it would, and
// without a core: a core of this process holds root's memory, its environment among it, and
// the user's own run ending by SIGQUIT or SIGSEGV must not make root's process write one.
[[noreturn]] void end_without_core(int signal) {
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  // A core piped to a helper ignores the limit; an undumpable process writes none at all.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  die_of_signal(signal);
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
                         const std::string& switched_note) {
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

  // What this process has written goes before the child's; written while signals still act
  // as they did, since nothing of the run has started yet.
  std::fflush(stdout);
  std::fflush(stderr);
  // Signals are watched from before the fork, so none meant for the run is lost in between.
  WatchedSignals signals;
  if (signals.fd() < 0) return Error::last_os().with_context("could not go on as " + who);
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
  const RelayEnd end = relay_until_exit(child, signals.fd(), std::move(out->first),
                                        std::move(err->first), switched_note);
  if (end.own_signal) end_without_core(*end.own_signal);
  if (WIFSIGNALED(end.wait_status)) end_without_core(WTERMSIG(end.wait_status));
  return WIFEXITED(end.wait_status) ? WEXITSTATUS(end.wait_status) : 1;
}

}  // namespace qvn::cli
