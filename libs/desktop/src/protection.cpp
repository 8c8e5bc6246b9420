/*
 * Keeps the protection switch. A small JSON flag file records whether protection is on.
 * ProtectionSwitch runs the agent command to turn it on or off, then persists the flag, adjusts
 * login autostart and refreshes the tray. Requests are ordered by asked_at: a newer one stops
 * older ones through their overtaken stop sources, and one older than the newest is dropped.
 * ProtectionLane lets one change run the agent at a time, in ticket order, and a settler thread
 * re-applies the wanted state if a lingering agent undid it.
 */
#include "qvnimbrel/desktop/protection.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/own_user.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/config/managed_config.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"
#include "qvnimbrel/intercept/coverage_inputs.hpp"

namespace qvn::desktop {
namespace {

constexpr std::string_view kLog = "qvnimbrel_shell::protection";
constexpr std::size_t kFlagReadLimit = 1 << 20;
constexpr std::size_t kFlagMaxDepth = 128;

// The reader's error in the form "{what} at line {line} column {column}". A text that still
// starts with a byte-order mark after the one taken off is refused with its position named.
std::string with_position(const JsonError& error, std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return error.message;
  return error.reason + " at line " + std::to_string(error.line) + " column " +
         std::to_string(error.column);
}

std::string exe_field() {
  auto exe = own_executable();
  return exe ? text::utf8_lossy(exe->string()) : std::string("none");
}

// A CMake build directory of this user's own: a regular CMakeCache.txt (not a link) that
// this user owns. A cache anyone else could leave there (/tmp, a shared folder) never counts.
bool holds_own_cmake_cache(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat, not stat, so a symbolic link named CMakeCache.txt is seen as a link and refused.
  if (::lstat((dir / "CMakeCache.txt").c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && is_own_user(st.st_uid);
}

}  // namespace

ProtectionFlag parse_protection_flag(std::string_view bytes) {
  // At most one leading UTF-8 byte-order mark is dropped before parsing.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  auto parsed = read_json(bytes, JsonReadOptions{kFlagMaxDepth});
  if (!parsed) {
    return {ProtectionFlag::Kind::unreadable, with_position(parsed.error(), bytes)};
  }
  const Json* enabled = json_member(parsed->value, "enabled");
  // Valid JSON without a boolean "enabled", such as "enabled": 1, is unreadable rather than off.
  if (enabled == nullptr || !enabled->is_boolean()) {
    return {ProtectionFlag::Kind::unreadable, std::string(kNoEnabledField)};
  }
  return {enabled->get<bool>() ? ProtectionFlag::Kind::on : ProtectionFlag::Kind::off, {}};
}

ProtectionFlag read_protection_flag(const std::filesystem::path& path) {
  auto bytes = read_file(path, kFlagReadLimit);
  if (!bytes) {
    // Only ENOENT counts as missing. Any other read error, such as denied permission, is
    // unreadable and carries the error's message.
    if (bytes.error().os_code == ENOENT) return {ProtectionFlag::Kind::missing, {}};
    return {ProtectionFlag::Kind::unreadable, bytes.error().message};
  }
  return parse_protection_flag(*bytes);
}

ProtectionFlag read_protection_flag() {
  return read_protection_flag(config::protection_path());
}

void persist_protection_flag(bool enabled, const std::filesystem::path& path) {
  struct stat st {};
  // The directory is created only when stat on it fails. A failure to create it or to write the
  // file is logged and dropped, never returned to the caller.
  if (::stat(path.parent_path().c_str(), &st) != 0) {
    if (auto made = ensure_private_dir(path); !made) {
      log::warn(kLog, "could not create config dir for protection flag",
                {{"error", made.error().message}});
      return;
    }
  }
  std::string_view bytes = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  if (auto written = write_file_atomic(path, bytes); !written) {
    log::warn(kLog, "could not persist protection flag", {{"error", written.error().message}});
    return;
  }
  log::info(kLog, "persisted protection flag",
            {{"enabled", enabled}, {"path", text::utf8_lossy(path.string())}});
}

void persist_protection_flag(bool enabled) {
  persist_protection_flag(enabled, config::protection_path());
}

bool running_from_build_tree(const std::filesystem::path& exe) {
  std::filesystem::path dir = exe.parent_path();
  if (dir.empty()) return false;
  auto name = dir.filename();
  // A program in target/debug or target/release counts as a build tree by folder names alone.
  if ((name == "debug" || name == "release") && dir.has_parent_path() &&
      dir.parent_path().filename() == "target") {
    return true;
  }
  // The build puts its programs in <build>/bin beside <build>/CMakeCache.txt; a program
  // built straight into <build> has the cache beside it. No folder further up counts.
  if (holds_own_cmake_cache(dir)) return true;
  // The parent != dir check stops at the filesystem root, whose parent is itself.
  return dir.has_parent_path() && dir.parent_path() != dir &&
         holds_own_cmake_cache(dir.parent_path());
}

bool running_from_build_tree() {
  auto exe = own_executable();
  return exe && running_from_build_tree(*exe);
}

// Counts one change in flight from construction until release or destruction. The exchange on
// released_ makes a second release do nothing, so the counter drops exactly once.
ChangeInFlight::ChangeInFlight(std::atomic<std::uint64_t>& counter) : counter_(counter) {
  counter_.fetch_add(1);
}

ChangeInFlight::~ChangeInFlight() {
  release();
}

void ChangeInFlight::release() {
  if (!released_.exchange(true)) counter_.fetch_sub(1);
}

// A moved-from Held has no lane, so only the last holder releases it.
ProtectionLane::Held::Held(Held&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)) {}

ProtectionLane::Held::~Held() {
  if (lane_ != nullptr) lane_->release();
}

std::optional<ProtectionLane::Held> ProtectionLane::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  // Each waiter takes a ticket and waits until the lane is free and its ticket is at the front, so
  // changes get the lane in the order they asked for it.
  bool mine = changed_.wait(lock, stop, [&] { return !held_ && queue_.front() == ticket; });
  // The wait answers its predicate even when the stop came first: a waiter already told to
  // stop leaves without the lane, or an abandoned change would still run.
  if (!mine || stop.stop_requested()) {
    // The abandoned ticket may be at the front, so it is erased and all waiters are woken to let
    // the next ticket take the lane.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    changed_.notify_all();
    return std::nullopt;
  }
  queue_.pop_front();
  held_ = true;
  return Held(this);
}

std::size_t ProtectionLane::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ProtectionLane::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

Json protection_status_json(const ProtectionStatus& status) {
  Json out = Json::object();
  out["enabled"] = status.enabled;
  out["running"] = status.running;
  out["configured"] = status.configured;
  out["managed_enrolment"] = status.managed_enrolment;
  out["starts_at_login"] = status.starts_at_login;
  return out;
}

DeviceSettings read_device_settings() {
  auto settings = config::resolve_shell_config();
  return {settings.api_key.has_value(), settings.enrolment_token.has_value()};
}

ProtectionSwitch::ProtectionSwitch(Runtime& runtime, ProtectionSeams seams)
    : real_runner_(runtime.task_starter()),
      real_inputs_([] { return intercept::coverage_inputs(); }),
      real_intercept_status_(user_interception_check(), runtime, kInterceptCheckWait,
                             [this] { return real_inputs_.poll(); }),
      seams_(std::move(seams)) {
  // Each of these four seams that was not given falls back to the real object this switch holds,
  // so none of the four pointers is null after construction.
  if (seams_.probes == nullptr) seams_.probes = &real_probes_;
  if (seams_.runner == nullptr) seams_.runner = &real_runner_;
  if (seams_.autostart == nullptr) seams_.autostart = &real_autostart_;
  if (seams_.intercept_status == nullptr) seams_.intercept_status = &real_intercept_status_;
}

ProtectionSwitch::~ProtectionSwitch() {
  // Stops and joins the settler under settle_mutex_, so no settle thread outlives the switch it
  // uses.
  std::lock_guard lock(settle_mutex_);
  if (settler_.joinable()) {
    settler_.request_stop();
    settler_.join();
  }
}

std::shared_ptr<ChangeInFlight> ProtectionSwitch::begin_change() {
  return std::make_shared<ChangeInFlight>(in_flight_);
}

bool ProtectionSwitch::counts_as_on(const ProtectionFlag& flag) const {
  // A flag that says on counts only while the last applied change did not turn protection off. For
  // example, a flag left on because persisting a change to off failed still reads as off.
  return flag.is_on() && desired_.load() != DesiredState::off;
}

bool ProtectionSwitch::switch_on() {
  return counts_as_on(read_protection_flag());
}

Health ProtectionSwitch::live_health() {
  auto ports = probes().agent_ports();
  return protection_health(switch_on(), ports, intercept_status().snapshot(true));
}

Result<void> ProtectionSwitch::apply(Host& host, bool enabled, std::stop_token stop) {
  return apply(host, enabled, std::move(stop), begin_change());
}

std::stop_token ProtectionSwitch::next_change() {
  std::lock_guard lock(asked_mutex_);
  return asked_.get_token();
}

Result<void> ProtectionSwitch::apply(Host& host, bool enabled, std::stop_token stop,
                                     std::shared_ptr<ChangeInFlight> change, RequestTime asked_at) {
  {
    std::lock_guard lock(asked_mutex_);
    // Every apply, even one later dropped as superseded, first stops the token next_change handed
    // out and makes a new one.
    asked_.request_stop();
    asked_ = std::stop_source();
  }
  auto request = std::make_shared<Request>();
  request->asked_at = asked_at;
  {
    std::lock_guard lock(requests_mutex_);
    // A request asked before the newest one seen returns success at once without running the
    // agent. For example, with newest_ at t=5, a request asked at t=3 is dropped; one asked at t=5
    // still runs.
    if (newest_ && asked_at < *newest_) {
      log::info(kLog, "protection change superseded by a newer one", {{"enabled", enabled}});
      return {};
    }
    newest_ = asked_at;
    // Each request already running is marked overtaken, which stops its run inside change.
    for (const auto& older : active_) older->overtaken.request_stop();
    active_.push_back(request);
  }
  auto outcome = this->change(host, enabled, std::move(stop), request);
  {
    std::lock_guard lock(requests_mutex_);
    std::erase(active_, request);
  }
  return outcome;
}

Result<void> ProtectionSwitch::change(Host& host, bool enabled, std::stop_token stop,
                                      const std::shared_ptr<Request>& request) {
  // The run stops for the caller and for a newer request alike; only the caller's stop
  // is an abandonment.
  std::stop_source run_stop;
  // Either stop ends the lane wait and the agent run; superseded tells the two apart by whether
  // the caller's own stop was requested.
  std::stop_callback caller_stops(stop, [&run_stop] { run_stop.request_stop(); });
  std::stop_callback newer_comes(request->overtaken.get_token(),
                                 [&run_stop] { run_stop.request_stop(); });
  auto superseded = [&] { return request->overtaken.stop_requested() && !stop.stop_requested(); };
  auto held = lane_.acquire(run_stop.get_token());
  if (!held) {
    if (superseded()) return {};
    return Error(std::string(kAgentRunAbandoned));
  }
  auto outcome = runner().run(agent_command(enabled), run_stop.get_token());
  // Reset after every agent run, whether it succeeded, failed or was overtaken.
  intercept_status().reset();
  if (superseded()) {
    log::info(kLog, "protection change overtaken by a newer one", {{"enabled", enabled}});
    return {};
  }
  if (!outcome) return outcome;
  // An abandoned change leaves everything after the agent run undone.
  if (stop.stop_requested()) return Error(std::string(kAgentRunAbandoned));
  // desired_ is set before the flag is written, so switch_on reflects this change even when
  // persisting fails.
  desired_.store(enabled ? DesiredState::on : DesiredState::off);
  persist_protection_flag(enabled);
  // Once the flag is saved, a stop from the caller ends the change as a success, leaving autostart
  // and the tray untouched.
  if (stop.stop_requested()) return {};
  adjust_autostart(enabled);
  if (stop.stop_requested()) return {};
  // The change may have mended or undone what the last check saw: the tray shows a check
  // made now, not a result from before the change nor none at all.
  const auto ports = probes().agent_ports();
  const bool on = switch_on();
  intercept::Coverage checked;
  // The coverage check is made only when the probe reads healthy; otherwise a default Coverage
  // goes to protection_health.
  if (health_from_probe(ports.proxy_listening, ports.pac_serving, on) == Health::on) {
    checked = intercept_status().snapshot_at_rest(ports);
  }
  host.refresh_tray(protection_health(on, ports, checked));
  settle_later(host);
  return {};
}

void ProtectionSwitch::settle_later(Host& host) {
  // Nothing starts when no agents are running or a settler is already at work. Taking settling_
  // before the mutex means only one caller goes on to start a thread.
  if (!runner().agents_running() || settling_.exchange(true)) return;
  std::lock_guard lock(settle_mutex_);
  if (settler_.joinable()) settler_.join();  // it has ended: settling_ was false
  try {
    // The thread clears settling_ when settle returns, which lets a later change start another
    // one.
    settler_ = std::jthread([this, &host](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "settle");
      settle(host, stop);
      settling_.store(false);
    });
  } catch (const std::system_error& error) {
    // If the thread cannot start, settling_ is cleared so a later change can try again; the
    // failure is only logged.
    settling_.store(false);
    log::warn(kLog, "could not watch the agents of overtaken changes", {{"error", error.what()}});
  }
}

void ProtectionSwitch::settle(Host& host, std::stop_token stop) {
  // Waits up to kSettleBound for the agents to finish, polling every 200 ms and checking the stop
  // between polls.
  const auto until = std::chrono::steady_clock::now() + kSettleBound;
  while (runner().agents_running() && std::chrono::steady_clock::now() < until) {
    if (stop.stop_requested()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (stop.stop_requested()) return;
  {
    // A change asked for meanwhile decides by itself.
    std::lock_guard lock(requests_mutex_);
    if (!active_.empty()) return;
  }
  const DesiredState want = desired_.load();
  if (want == DesiredState::unknown) return;
  const bool on = want == DesiredState::on;
  // Nothing is done when the proxy already listens for on, or is silent for off; only a mismatch
  // re-applies the wanted state.
  if (probes().proxy_listening() == on) return;
  log::warn(kLog, "an overtaken change's agent undid the last protection change; applying it again",
            {{"enabled", on}});
  auto request = std::make_shared<Request>();
  // The re-apply is stamped now, so it is newer than every request so far. It is still dropped if
  // a change has started since the check above.
  request->asked_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(requests_mutex_);
    if (!active_.empty() || (newest_ && request->asked_at < *newest_)) return;
    newest_ = request->asked_at;
    active_.push_back(request);
  }
  auto counted = begin_change();
  // change receives settle's own stop, so destroying the switch abandons the re-apply.
  auto outcome = change(host, on, stop, request);
  {
    std::lock_guard lock(requests_mutex_);
    std::erase(active_, request);
  }
  if (!outcome) {
    log::warn(kLog, "could not apply the last protection change again",
              {{"error", outcome.error().message}});
  }
}

void ProtectionSwitch::adjust_autostart(bool enabled) {
  Autostart& autostart = *seams_.autostart;
  if (enabled) {
    // From a build tree, autostart is never registered on enable, while disabling still removes an
    // existing registration.
    if (seams_.from_build_tree()) {
      log::info(kLog,
                "not registering autostart: running from a development build tree, so "
                "protection is on now but will not come back after a reboot",
                {{"exe", exe_field()}});
      return;
    }
    if (auto done = autostart.enable(); done) {
      log::info(kLog, "registered autostart - protection will come back after a reboot",
                {{"exe", exe_field()}});
    } else {
      log::warn(kLog, "could not enable autostart", {{"error", done.error().message}});
    }
    return;
  }
  auto registered = autostart.is_enabled();
  // An unknown or false registration state leaves autostart alone.
  if (!registered || !*registered) return;
  if (auto done = autostart.disable(); !done) {
    log::warn(kLog, "could not disable autostart", {{"error", done.error().message}});
  }
}

ProtectionStatus ProtectionSwitch::collect_status(Host& host) {
  auto ports = probes().agent_ports();
  bool on = switch_on();
  // Reading the status also refreshes the tray from the same probe readings.
  host.refresh_tray(protection_health(on, ports, intercept_status().snapshot(true)));
  auto settings = seams_.device_settings();
  auto registered = seams_.autostart->is_enabled();
  ProtectionStatus status;
  status.enabled = on;
  status.running = ports.proxy_listening;
  status.configured = settings.configured;
  status.managed_enrolment = settings.managed_enrolment;
  // A failed is_enabled reads as not starting at login.
  status.starts_at_login = registered.ok() && *registered;
  return status;
}

}  // namespace qvn::desktop
