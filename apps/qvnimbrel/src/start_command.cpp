// `qvnimbrel start`: enable interception and launch the proxy as a detached child.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "console.hpp"
#include "held_signals.hpp"
#include "process_checks.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/ca/local_ca.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/intercept.hpp"

namespace qvn::cli {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(10);
constexpr auto kProbePause = std::chrono::milliseconds(50);

// Serialises concurrent starts (the shell's re-arm, its supervisor, a user) from the
// probe until the PID file is written. Best effort: without a state directory there is
// nothing to lock until start makes the directory, right before the launch.
// The file is removed when the start ends, however it ends, while the lock is still held.
// A start that was waiting may then hold a lock on the removed file, which excludes no
// one: it opens the path again until the lock it holds is on the file the path names.
class StartLock {
 public:
  explicit StartLock(std::filesystem::path path) : path_(std::move(path)) {
    for (;;) {
      int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return;
      UniqueFd candidate(fd);
      int rc;
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0) return;  // no lock to be had: go on without one, as before
      struct stat held {
      }, named{};
      if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        fd_ = std::move(candidate);
        return;
      }
    }
  }
  ~StartLock() { release(); }
  bool held() const { return fd_.get() >= 0; }
  void release() {
    if (fd_.get() >= 0) ::unlink(path_.c_str());  // before fd_ closes and releases the lock
    fd_.reset();
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// What this start's interception step changed, put back unless the start succeeds: a start
// that fails must not leave the desktop pointing at a PAC script that no proxy serves, nor
// the CA trusted for a proxy that is not running.
class AppliedInterception {
 public:
  explicit AppliedInterception(const intercept::Platform& platform) : platform_(platform) {}
  ~AppliedInterception() { (void)undo(Error()); }
  AppliedInterception(const AppliedInterception&) = delete;
  AppliedInterception& operator=(const AppliedInterception&) = delete;

  void hold(intercept::InterceptionChanges changes) { changes_ = std::move(changes); }
  // The start succeeded: the changes stay.
  void keep() { changes_.reset(); }
  // The start failed with `error`: undoes the changes, and names in the error what could
  // not be undone.
  Error undo(Error error) {
    if (!changes_) return error;
    auto undone = intercept::undo_interception(*changes_, platform_);
    changes_.reset();
    if (!undone) error.message += " (" + undone.error().message + ")";
    return error;
  }

 private:
  const intercept::Platform& platform_;
  std::optional<intercept::InterceptionChanges> changes_;
};

void sleep_full(std::chrono::milliseconds duration) {
  // std::this_thread::sleep_for resumes after a signal for the time that is left.
  std::this_thread::sleep_for(duration);
}

void print_summary(bool proxy_only) {
  if (proxy_only) {
    out_line("  PAC:      " + config::pac_url(config::current_uid()) +
             " (system proxy NOT modified)");
    out_line("  intercept: none — nothing on this machine is routed");
    out_line("");
    out_line("Test it in an isolated browser (no impact on your real traffic):");
    out_line("  qvnimbrel test-browser");
    return;
  }
  const intercept::Coverage cov = intercept::coverage(intercept::user_intercept_targets());
  std::size_t covered = 0;
  for (const auto& s : cov.services) covered += s.covered ? 1 : 0;
  out_line(std::string("  intercept: CA trusted: ") + (cov.ca_trusted ? "yes" : "no") + " · " +
           std::to_string(covered) + "/" + std::to_string(cov.services.size()) +
           " network services covered");
  const bool active = cov.ca_trusted && !cov.services.empty() && covered == cov.services.size() &&
                      cov.proxy_listening && cov.pac_serving;
  if (!active) {
    out_line("  WARNING:  interception is NOT active — run `qvnimbrel status` for detail");
  }
}

struct Launched {
  pid_t pid;
};

Result<Launched> launch_proxy(const SocketAddress& listen, const config::EffectiveConfig& settings,
                              const std::filesystem::path& log_path) {
  auto exe = own_executable();
  if (!exe) return exe.error().with_context("could not find the path of this program");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log_fd < 0) return Error::last_os().with_context("could not open " + log_path.string());
  UniqueFd log_out(log_fd);
  int dup_fd = ::fcntl(log_out.get(), F_DUPFD_CLOEXEC, 3);
  if (dup_fd < 0) {
    return Error::last_os().with_context("could not duplicate the descriptor of " +
                                         log_path.string());
  }
  UniqueFd log_err(dup_fd);

  DetachedSpec spec;
  spec.process.argv = {exe->string(), "proxy",      "--listen",
                       listen.text(), "--base-url", settings.engine_url};
  // The key travels only in the child's environment, never on its command line.
  spec.process.env = env_set(current_environment(), "QUORVEL_API_KEY", *settings.api_key);
  spec.stdout_fd = log_out.get();
  spec.stderr_fd = log_err.get();
  spec.new_session = true;  // Ctrl-C in a terminal or a closed terminal must not end it
  auto pid = spawn_detached(spec);
  if (!pid) return pid.error().with_context("could not start " + exe->string() + " proxy");
  return Launched{*pid};
}

// The failure when another user holds one of this user's ports: that listener must not be
// taken for this user's agent, nor this user's proxy setting pointed at it. The text ends
// where end_without_agent says what became of the proxy setting.
Error held_by_another_user(const PortProbe& probe, const SocketAddress& at, std::string_view port) {
  return Error(foreign_holder_text(probe, at.text()) + ", " + std::string(port) +
               ": it is not this user's agent, so protection was not turned on");
}

// The PAC and extension ports, which the proxy child binds beside its own: another user who
// holds either would be sent this user's browser traffic or its extension's reports.
struct SidePort {
  std::uint16_t port;
  std::string_view name;
  std::string_view server;  // what of the proxy listens there
};

std::array<SidePort, 2> side_ports(const config::AgentPorts& ports) {
  return {SidePort{ports.pac, "this user's PAC port", "PAC server"},
          SidePort{ports.extension, "this user's extension port", "extension listener"}};
}

Result<void> check_side_ports(const config::AgentPorts& ports) {
  for (const SidePort& side : side_ports(ports)) {
    const SocketAddress at = SocketAddress::loopback_v4(side.port);
    if (const PortProbe probe = probe_tcp(at); probe.foreign()) {
      return held_by_another_user(probe, at, side.name);
    }
  }
  return ok();
}

// A listener of this user's on the proxy's address is reused only when it is this user's whole
// agent, as a launched proxy must be: one agent process that holds that address and the PAC
// and extension ports. Otherwise the refusal names what holds the port.
Result<void> check_whole_agent(const SocketAddress& at, const config::AgentPorts& ports) {
  const std::vector<pid_t> holders = own_processes_listening_on(at.port());
  if (holders.empty()) {
    // The listener seen a moment ago may have gone, or given way to another user's.
    const PortProbe now = probe_tcp(at);
    if (now.foreign()) return held_by_another_user(now, at, "the port of this user's proxy");
    if (!now.listening) {
      return Error("nothing listens on " + at.text() +
                   ", the port of this user's proxy, any more: the agent seen there has gone, "
                   "so protection was not turned on");
    }
  }
  for (const pid_t pid : holders) {
    if (!is_own_agent_proxy(static_cast<std::uint32_t>(pid))) continue;
    for (const SidePort& side : side_ports(ports)) {
      if (!process_listens_on(pid, side.port)) {
        return Error("this user's agent (pid " + std::to_string(pid) + ") holds " + at.text() +
                     ", the port of this user's proxy, but its " + std::string(side.server) +
                     " does not hold " + SocketAddress::loopback_v4(side.port).text() + ", " +
                     std::string(side.name) + ", so protection was not turned on");
      }
    }
    return ok();
  }
  const std::string holder =
      holders.empty() ? "a process of this user that could not be identified"
                      : "a process of this user that is not its agent (pid " +
                            std::to_string(holders[0]) + ", \"" + process_name(holders[0]) + "\")";
  return Error(holder + " holds " + at.text() +
               ", the port of this user's proxy: it is not this user's agent, so protection was "
               "not turned on");
}

constexpr std::string_view kLeftoverCleared =
    "the desktop proxy setting, which named this user's PAC address while no agent of this "
    "user served it, was turned off (CA trust left in place)";

constexpr std::string_view kSecondSignal =
    "a second signal ended start while it put back what it had set, so the desktop proxy "
    "setting may still name this user's PAC address and the CA may still be trusted "
    "(`qvnimbrel stop` turns that setting off)";

// What a start that ends without this user's agent does last: a desktop proxy setting that
// names this user's PAC address while this user's PAC server does not serve it (left by a
// proxy that died, or put back by the undo) would send the browsers to whoever binds that
// port next, so it is turned off, and the failure says so. `refused` marks a refusal before
// any change, whose text then says that no setting was changed when none was.
Error end_without_agent(Error error, bool refused, const intercept::Platform& platform) {
  const Result<bool> cleared = intercept::clear_unserved_pac_setting(platform);
  if (!cleared) {
    error.message +=
        "; the desktop proxy setting names this user's PAC address, which no agent of this user "
        "serves, and turning it off failed: " +
        cleared.error().message;
  } else if (*cleared) {
    error.message += "; " + std::string(kLeftoverCleared);
  } else if (refused) {
    error.message += " and no proxy setting was changed";
  }
  return error;
}

// A listener of the launched proxy's ports that is not the launched proxy's own.
std::optional<Error> not_the_launched_proxy(pid_t pid, const SocketAddress& at,
                                            std::string_view name, bool proxy_only) {
  const PortProbe probe = probe_tcp(at);
  std::string holder;
  if (probe.foreign()) {
    holder = foreign_holder_text(probe, at.text()) + ", " + std::string(name) +
             ", since the proxy was launched: it is not this user's agent";
  } else if (probe.own_user() && !process_listens_on(pid, at.port())) {
    holder = "a process of this user that is not the proxy this start launched holds " + at.text() +
             ", " + std::string(name);
  } else {
    return std::nullopt;
  }
  return Error(holder + ", so the proxy process was ended" +
               (proxy_only ? "" : " and the proxy setting put back"));
}

// Whether all three ports are held by the launched proxy: its listen address, and its PAC and
// extension listeners, which it binds before the listen address.
bool launched_proxy_holds(pid_t pid, const SocketAddress& probe_at,
                          const config::AgentPorts& ports) {
  if (!probe_tcp(probe_at).own_user() || !process_listens_on(pid, probe_at.port())) return false;
  for (const SidePort& side : side_ports(ports)) {
    const SocketAddress at = SocketAddress::loopback_v4(side.port);
    if (!probe_tcp(at).own_user() || !process_listens_on(pid, side.port)) return false;
  }
  return true;
}

// What start holds until it succeeds: the start lock, the interception it set, the signals it
// holds from that first change, the launched child. A failure ends the child, undoes the
// changes and, in the full mode, turns off a setting left naming this user's PAC address; a
// held signal does the same and then ends start as that signal would have.
class StartRun {
 public:
  StartRun(std::filesystem::path lock_path, bool proxy_only)
      : lock_path_(std::move(lock_path)), proxy_only_(proxy_only) {
    lock_.emplace(lock_path_);
  }

  // Takes the lock when it could not be had before (the state folder was only just made).
  void lock_again() {
    if (!lock_->held()) lock_.emplace(lock_path_);
  }
  // From here a held signal also ends the desktop tools that run (see HeldTerminationSignals).
  void hold_signals() {
    held_.emplace();
    platform_.interruption = &*held_;
  }
  const intercept::Platform& platform() const { return platform_; }
  void launched(pid_t pid) { child_ = pid; }
  // The child ended and was reaped: its id may name another process from now on.
  void child_reaped() { child_.reset(); }
  AppliedInterception& applied() { return applied_; }

  // The proxy-only mode promises no system changes, so only the full mode looks at the
  // desktop setting.
  Error fail(Error error, bool refused = false) {
    end_child_if_any();
    error = applied_.undo(std::move(error));
    if (!proxy_only_) return end_without_agent(std::move(error), refused, platform_);
    if (refused) error.message += " and no proxy setting was changed";
    return error;
  }

  // Ends start by a signal held since the first change, after undoing what it set.
  void end_on_held_signal() {
    if (!held_) return;
    const std::optional<int> signal = held_->pending();
    if (!signal) return;
    end_child_if_any();
    held_->undoing();
    (void)applied_.undo(Error());
    if (held_->second_arrived()) {
      // Asked twice to end: what is left stays, and is said.
      if (!proxy_only_) warning(kSecondSignal);
    } else if (!proxy_only_) {
      if (auto cleared = intercept::clear_unserved_pac_setting(platform_); cleared && *cleared) {
        warning(kLeftoverCleared);
      }
    }
    lock_->release();
    die_of_signal(*signal);
  }

  // The start succeeded: the changes stay, and a signal held until now ends start here.
  void succeeded() {
    applied_.keep();
    child_.reset();
    if (held_) held_->release();
  }

 private:
  void end_child_if_any() {
    if (child_) end_child(*child_);
    child_.reset();
  }

  std::filesystem::path lock_path_;
  bool proxy_only_;
  std::optional<StartLock> lock_;
  // Before the platform that points at it and the changes whose undo uses it.
  std::optional<HeldTerminationSignals> held_;
  intercept::Platform platform_ = intercept::Platform::current();
  AppliedInterception applied_{platform_};
  std::optional<pid_t> child_;
};

}  // namespace

Result<void> start_command(const std::optional<SocketAddress>& listen_given, bool proxy_only) {
  const config::AgentPorts ports = config::agent_ports(config::current_uid());
  const SocketAddress listen = listen_given.value_or(SocketAddress::loopback_v4(ports.proxy));
  // Probe where the proxy really listens (loopback of the same family for an unspecified
  // address), so an IPv6 proxy is seen as ready.
  const SocketAddress probe_at = listen.connect_target();
  const std::filesystem::path dir = config::state_dir();
  StartRun run(dir / "start.lock", proxy_only);

  const PortProbe proxy_probe = probe_tcp(probe_at);
  if (proxy_probe.foreign()) {
    return run.fail(held_by_another_user(proxy_probe, probe_at, "the port of this user's proxy"),
                    true);
  }
  if (auto side = check_side_ports(ports); !side) return run.fail(side.error(), true);
  const bool listening = proxy_probe.own_user();
  if (listening && proxy_only) {
    out_line("Proxy already listening on " + listen.text() + " — nothing to do.");
    return ok();
  }
  // The setting would name this user's PAC address: a listener that is reused must be this
  // user's whole agent, checked before any change.
  if (listening) {
    if (auto agent = check_whole_agent(probe_at, ports); !agent) {
      return run.fail(agent.error(), true);
    }
  }

  std::optional<config::EffectiveConfig> settings;
  if (!listening) {
    settings = cli_engine_settings(std::nullopt, std::nullopt);
    if (!settings->api_key) return run.fail(Error(kNoApiKey));
  }
  if (auto ca = ca::ensure_default_ca(); !ca) {
    return run.fail(Error("could not prepare the MITM CA: " + ca.error().message));
  }
  // From the first change until the child is recorded, no signal that would end `start`
  // (Ctrl-C, Ctrl-\, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, ...) may end it alone: it would leave
  // the desktop proxy setting and CA trust of a proxy that does not run, or a child in a
  // session of its own intercepting with no PID file for `stop` to find. Such a signal is
  // held; what start set is undone, the child is ended, and then `start` ends as the signal
  // would have ended it. A desktop tool still running then is ended with its process group,
  // so that one that never returns cannot keep `start` (and its lock) for good; a second such
  // signal while the set-up is undone ends `start` at once, saying what may be left.
  // Children's masks are reset at the spawn. SIGPIPE stays ignored: a closed terminal or pipe
  // fails only the writes, and the set-up is done or undone as ever.
  run.hold_signals();
  if (proxy_only) {
    banner("starting (PROXY-ONLY: no system changes)");
  } else if (auto enabled = intercept::enable_interception(intercept::user_intercept_targets(),
                                                           run.platform());
             !enabled) {
    run.end_on_held_signal();
    return run.fail(Error("could not enable interception: " + enabled.error().message));
  } else {
    if (enabled->system_store_refused) {
      warning(
          "the CA was not added to the system certificate store, since someone other than "
          "root may read or replace its key: " +
          *enabled->system_store_refused);
    }
    run.applied().hold(std::move(*enabled));
  }
  run.end_on_held_signal();

  if (listening) {
    // The agent may have ended, or another process taken its place, while the setting was made.
    if (auto side = check_side_ports(ports); !side) return run.fail(side.error());
    if (auto agent = check_whole_agent(probe_at, ports); !agent) return run.fail(agent.error());
    run.succeeded();
    banner("started");
    out_line("  proxy:    already listening on " + listen.text() + " (reused)");
    print_summary(proxy_only);
    return ok();
  }

  // The state folder is made private (0700) when missing, as the other commands make it: the
  // proxy's log and its PID file live there, and the start lock, taken now if it could not be
  // before. A failure shows in the log open that follows.
  (void)ensure_private_dir(dir / "start.lock");
  run.lock_again();
  const std::filesystem::path log_path = dir / "qvnimbrel-proxy.log";
  auto launched = launch_proxy(listen, *settings, log_path);
  if (!launched) return run.fail(launched.error());
  const pid_t pid = launched->pid;
  run.launched(pid);

  // Started means all three listeners are the launched proxy's: its listen address, and the
  // PAC and extension ports that the desktop setting and the browser extension lead to.
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    run.end_on_held_signal();
    const PortProbe ready = probe_tcp(probe_at);
    if (ready.own_user() && launched_proxy_holds(pid, probe_at, ports)) break;
    if (ready.own_user() && child_has_exited(pid)) {
      run.child_reaped();
      return run.fail(Error("proxy process (pid " + std::to_string(pid) +
                            ") exited although something accepts connections on " + listen.text() +
                            " — see " + log_path.string()));
    }
    // Another user bound one of the ports first: the child cannot serve there, and this
    // user's proxy setting, made above, would send the traffic or the extension's reports to
    // that user's listener, so what this start set is put back.
    if (auto taken =
            not_the_launched_proxy(pid, probe_at, "the port of this user's proxy", proxy_only)) {
      return run.fail(std::move(*taken));
    }
    if (ready.own_user()) {
      for (const SidePort& side : side_ports(ports)) {
        if (auto taken = not_the_launched_proxy(pid, SocketAddress::loopback_v4(side.port),
                                                side.name, proxy_only)) {
          return run.fail(std::move(*taken));
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A child that never became ready is not left running without a PID file.
      if (!ready.own_user()) {
        return run.fail(Error("proxy process started (pid " + std::to_string(pid) +
                              ") but never accepted connections on " + listen.text() +
                              " within 10s — see " + log_path.string()));
      }
      std::string missing;
      for (const SidePort& side : side_ports(ports)) {
        if (!probe_tcp(SocketAddress::loopback_v4(side.port)).own_user()) {
          missing = std::string(side.server) + " never accepted connections on " +
                    SocketAddress::loopback_v4(side.port).text();
          break;
        }
      }
      if (missing.empty()) missing = "listeners were not all its own";
      return run.fail(Error("proxy process started (pid " + std::to_string(pid) + ") but its " +
                            missing + " within 10s — see " + log_path.string()));
    }
    sleep_full(kProbePause);
  }
  // Something accepts; record the child only if it is the one still running.
  if (child_has_exited(pid)) {
    run.child_reaped();
    return run.fail(Error("proxy process (pid " + std::to_string(pid) +
                          ") exited although something accepts connections on " + listen.text() +
                          " — see " + log_path.string()));
  }
  if (auto written = write_file_atomic(dir / "proxy.pid", std::to_string(pid)); !written) {
    // A proxy that `stop` cannot find is not left running either.
    return run.fail(Error("wrote proxy but failed to record PID: " + written.error().message));
  }
  // Recorded: a signal held until now ends `start` here and leaves the proxy to `stop`.
  run.succeeded();

  banner("started");
  out_line("  proxy:    listening on " + listen.text() + " (pid " + std::to_string(pid) + ")");
  out_line("  engine:   " + settings->engine_url + "/guard");
  out_line("  log:      " + log_path.string());
  print_summary(proxy_only);
  for (const auto& notice : settings->notices) warning(notice);
  return ok();
}

}  // namespace qvn::cli
