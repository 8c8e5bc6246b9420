#include "qvnimbrel/desktop/removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/own_user.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/desktop/identity.hpp"
#include "qvnimbrel/intercept/uninstall.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::removal";

std::string shown(const std::filesystem::path& path) {
  return text::utf8_lossy(path.native());
}

// The log lies in a directory every local user can write: never follow a planted link,
// never truncate a file that is not this user's own regular file. The open does not block:
// a planted FIFO without a reader would otherwise hold it forever (it fails at once with
// ENXIO instead, and one with a reader is refused as not a regular file).
Result<UniqueFd> open_removal_log(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::last_os();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (!is_own_user(st.st_uid)) return Error("owned by another user");
  if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0) return Error::last_os();
  // The agent writes its output through this descriptor: give it ordinary blocking writes.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::last_os();
  return fd;
}

void quit_after_removal(Host& host, Clock& clock, const TaskStarter& start) {
  start("removal-quit", [&host, &clock](std::stop_token) {
    // The runtime's stop token is not watched: the quit must come even while the shell
    // is shutting down on its own.
    clock.sleep_for(kQuitAfterRemoval, std::stop_token{});
    log::warn(kModule, "quitting so the removal can finish");
    host.exit_app(0);
  });
}

}  // namespace

RemovalContext RemovalContext::current(Runtime& runtime) {
  RemovalContext context;
  context.environment = [] { return current_environment(); };
  context.executable = [] { return own_executable(); };
  context.clock = &runtime.clock();
  context.start = runtime.task_starter();
  return context;
}

bool removal_offered(const std::vector<std::string>& env) {
  return env_get(env, "APPIMAGE").has_value();
}

std::filesystem::path removal_log_path(const std::vector<std::string>& env) {
  auto tmpdir = env_get(env, "TMPDIR");
  const std::filesystem::path dir = tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
  return dir / kRemovalLogName;
}

Json removal_offer(const std::vector<std::string>& env,
                   const std::function<std::optional<std::string>()>& root_step) {
  if (!removal_offered(env)) return nullptr;
  Json offer = Json::object();
  offer["platform"] = "linux";
  auto step = root_step();
  offer["root_step"] = step ? Json(text::utf8_lossy(*step)) : Json(nullptr);
  return offer;
}

Json removal_offer() {
  return removal_offer(current_environment(), [] { return intercept::root_removal_step(); });
}

Removal::Removal(RemovalContext context) : context_(std::move(context)) {}

Result<std::string> Removal::start(Host& host) {
  const std::vector<std::string> env = context_.environment();
  if (!removal_offered(env)) {
    return Error(
        "removing Quorvel from inside the app is not offered here — on this platform, "
        "uninstall it the way you installed it");
  }
  std::lock_guard lock(mutex_);
  if (started_log_) return *started_log_;

  auto executable = context_.executable();
  if (!executable) {
    return Error("could not locate the Quorvel application: " + executable.error().message);
  }
  const std::filesystem::path dir = executable->parent_path();
  if (dir.empty()) return Error("could not locate the Quorvel application directory");
  const std::filesystem::path program = dir / kAgentProgramName;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return Error("the qvnimbrel command is missing from this installation (" + shown(program) +
                 "), so removal cannot be run from here — run `qvnimbrel uninstall` in a "
                 "terminal, or reinstall and try again");
  }
  const std::filesystem::path log_path = removal_log_path(env);
  auto log_file = open_removal_log(log_path);
  if (!log_file)
    return Error("could not open " + shown(log_path) + ": " + log_file.error().message);

  DetachedSpec spec;
  spec.process.argv = {program.string(), "uninstall"};
  spec.process.env = env;
  spec.stdout_fd = log_file->get();
  spec.stderr_fd = log_file->get();
  spec.new_session = true;
  auto pid = spawn_detached(spec);
  if (!pid) {
    return Error("could not start the removal (" + shown(program) + "): " + pid.error().message);
  }
  // The agent is not waited for, but it must not linger as a zombie while the shell runs;
  // without a thread to reap it, it is reaped when the shell ends.
  reap_in_background(*pid);
  log::warn(
      kModule, "removal started - running the CLI teardown and quitting",
      {{"pid", static_cast<long long>(*pid)}, {"cli", shown(program)}, {"log", shown(log_path)}});
  started_log_ = shown(log_path);
  quit_after_removal(host, *context_.clock, context_.start);
  return *started_log_;
}

}  // namespace qvn::desktop
