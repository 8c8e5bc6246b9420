// `qvnimbrel start`: enable interception and launch the proxy as a detached child.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <utility>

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
// nothing to lock, and the log open that follows reports the missing directory.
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
  AppliedInterception() = default;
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
    auto undone = intercept::undo_interception(*changes_);
    changes_.reset();
    if (!undone) error.message += " (" + undone.error().message + ")";
    return error;
  }

 private:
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
// taken for this user's agent, nor this user's proxy setting pointed at it.
Error held_by_another_user(const PortProbe& probe, const SocketAddress& at, std::string_view port) {
  return Error(foreign_holder_text(probe, at.text()) + ", " + std::string(port) +
               ": it is not this user's agent, so protection was not turned on and no proxy "
               "setting was changed");
}

// The PAC and extension ports, which the proxy child binds beside its own: another user who
// holds either would be sent this user's browser traffic or its extension's reports.
Result<void> check_side_ports(const config::AgentPorts& ports) {
  const std::pair<std::uint16_t, std::string_view> side[] = {
      {ports.pac, "this user's PAC port"}, {ports.extension, "this user's extension port"}};
  for (const auto& [port, name] : side) {
    const SocketAddress at = SocketAddress::loopback_v4(port);
    if (const PortProbe probe = probe_tcp(at); probe.foreign()) {
      return held_by_another_user(probe, at, name);
    }
  }
  return ok();
}

}  // namespace

Result<void> start_command(const std::optional<SocketAddress>& listen_given, bool proxy_only) {
  const config::AgentPorts ports = config::agent_ports(config::current_uid());
  const SocketAddress listen = listen_given.value_or(SocketAddress::loopback_v4(ports.proxy));
  // Probe where the proxy really listens (loopback of the same family for an unspecified
  // address), so an IPv6 proxy is seen as ready.
  const SocketAddress probe_at = listen.connect_target();
  const std::filesystem::path dir = config::state_dir();
  StartLock lock(dir / "start.lock");

  const PortProbe proxy_probe = probe_tcp(probe_at);
  if (proxy_probe.foreign()) {
    return held_by_another_user(proxy_probe, probe_at, "the port of this user's proxy");
  }
  if (auto side = check_side_ports(ports); !side) return side.error();
  const bool listening = proxy_probe.own_user();
  if (listening && proxy_only) {
    out_line("Proxy already listening on " + listen.text() + " — nothing to do.");
    return ok();
  }

  std::optional<config::EffectiveConfig> settings;
  if (!listening) {
    settings = cli_engine_settings(std::nullopt, std::nullopt);
    if (!settings->api_key) return Error(kNoApiKey);
  }
  if (auto ca = ca::ensure_default_ca(); !ca) {
    return Error("could not prepare the MITM CA: " + ca.error().message);
  }
  AppliedInterception applied;
  if (proxy_only) {
    banner("starting (PROXY-ONLY: no system changes)");
  } else if (auto enabled = intercept::enable_interception(intercept::user_intercept_targets());
             !enabled) {
    return Error("could not enable interception: " + enabled.error().message);
  } else {
    if (enabled->system_store_refused) {
      warning(
          "the CA was not added to the system certificate store, since someone other than "
          "root may read or replace its key: " +
          *enabled->system_store_refused);
    }
    applied.hold(std::move(*enabled));
  }

  if (listening) {
    applied.keep();
    banner("started");
    out_line("  proxy:    already listening on " + listen.text() + " (reused)");
    print_summary(proxy_only);
    return ok();
  }

  const std::filesystem::path log_path = dir / "qvnimbrel-proxy.log";
  // From the launch until the child is recorded, a Ctrl-C, SIGTERM or SIGHUP must not end
  // `start` alone: the child runs in a session of its own, so it would go on intercepting
  // with no PID file for `stop` to find. Such a signal is held, the child is ended, and then
  // `start` ends as the signal would have ended it. The child's mask is reset at the spawn.
  HeldTerminationSignals held;
  auto launched = launch_proxy(listen, *settings, log_path);
  if (!launched) return applied.undo(launched.error());
  const pid_t pid = launched->pid;

  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    const PortProbe ready = probe_tcp(probe_at);
    if (auto signal = held.pending()) {
      end_child(pid);
      (void)applied.undo(Error());
      lock.release();
      die_of_signal(*signal);
    }
    if (ready.own_user()) break;
    if (ready.foreign()) {
      // Another user bound the port first: the child cannot serve there, and this user's
      // proxy setting, made above, would send the traffic to that user's listener, so what
      // this start set is put back.
      end_child(pid);
      return applied.undo(Error(foreign_holder_text(ready, probe_at.text()) +
                                ", the port of this user's proxy, since the proxy was launched: "
                                "it is not this user's agent, so the proxy process was ended" +
                                (proxy_only ? "" : " and the proxy setting put back")));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A child that never became ready is not left running without a PID file.
      end_child(pid);
      return applied.undo(Error("proxy process started (pid " + std::to_string(pid) +
                                ") but never accepted connections on " + listen.text() +
                                " within 10s — see " + log_path.string()));
    }
    sleep_full(kProbePause);
  }
  // Something accepts; record the child only if it is the one still running.
  if (child_has_exited(pid)) {
    return applied.undo(Error("proxy process (pid " + std::to_string(pid) +
                              ") exited although something accepts connections on " +
                              listen.text() + " — see " + log_path.string()));
  }
  if (auto written = write_file_atomic(dir / "proxy.pid", std::to_string(pid)); !written) {
    // A proxy that `stop` cannot find is not left running either.
    end_child(pid);
    return applied.undo(Error("wrote proxy but failed to record PID: " + written.error().message));
  }
  // Recorded: a signal held until now ends `start` here and leaves the proxy to `stop`.
  applied.keep();
  held.release();

  banner("started");
  out_line("  proxy:    listening on " + listen.text() + " (pid " + std::to_string(pid) + ")");
  out_line("  engine:   " + settings->engine_url + "/guard");
  out_line("  log:      " + log_path.string());
  print_summary(proxy_only);
  for (const auto& notice : settings->notices) warning(notice);
  return ok();
}

}  // namespace qvn::cli
