/*
 * Runs one update check from start to end and backs the window's two update commands. The check
 * first refreshes the channel's floor and the organisation's policy into update.json and
 * policy.json, then resolves the plan again and reads the mode in force. After that it builds an
 * updater, asks the feed endpoints in order, and announces, installs or reports what it found. All
 * state shared between calls lives in those files, and each load-change-save holds
 * update_files_mutex. check_now runs a manual check; install_update skips the refreshes and the
 * mode and installs directly.
 */
#include "qvnimbrel/update/check.hpp"

#include <chrono>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/http/client.hpp"
#include "qvnimbrel/page_names.hpp"
#include "qvnimbrel/update/install.hpp"

namespace qvn::update {
namespace {

constexpr std::string_view kModule = "qvnimbrel::updater";

// The log lines of a check.
constexpr std::string_view kFloorFetchFailed = "policy fetch failed; keeping cached floor";
constexpr std::string_view kFloorUpdated = "min-version floor updated";
constexpr std::string_view kPolicyFetchFailed = "managed-policy fetch failed; keeping cached";
constexpr std::string_view kPolicyUnreadable =
    "policy.json is present but unreadable; the org update policy was not being enforced, and "
    "this refetch replaces it";
constexpr std::string_view kPolicyUpdated = "managed update policy updated";
constexpr std::string_view kUpdaterUnavailable = "updater not available";
constexpr std::string_view kCheckFailed = "update check failed";
constexpr std::string_view kNoUpdate = "no update available";
constexpr std::string_view kDownloadFailed = "update download failed";
constexpr std::string_view kStaged = "update staged - relaunch to apply";
constexpr std::string_view kInstallFailed = "install failed; falling back to notify";
constexpr std::string_view kEmitFailed = "could not emit update event";
constexpr std::string_view kInstallBusy = "another install is running; this check leaves it";

// Engine requests get 5 s in all. Feed requests get 10 s to connect, 30 s in all and at most 5
// redirects. Every reply is capped at 1 << 20 = 1048576 bytes.
constexpr std::chrono::seconds kEngineRequestTimeout{5};
constexpr std::chrono::seconds kFeedConnectTimeout{10};
constexpr std::chrono::seconds kFeedTimeout{30};
constexpr std::size_t kReplyCap = 1 << 20;
constexpr int kFeedRedirects = 5;

using Kind = UpdateStatus::Kind;

UpdateStatus status(Kind kind, std::string text = {}) {
  return {kind, std::move(text)};
}

// Without an emit callback nothing is sent. A failed send is only logged and never changes the
// status of the check.
void emit(const UpdateContext& context, const std::string& event, const Json& payload) {
  if (!context.emit) return;
  if (auto sent = context.emit(event, payload); !sent) {
    log::warn(kModule, kEmitFailed, {{"event", event}, {"error", sent.error().message}});
  }
}

// Also used as wants_body, so a body is read only for a 2xx status.
bool is_success(long code) {
  return code >= 200 && code <= 299;
}

// A 2xx reply read whole, as parsed JSON; nothing for any failure.
std::optional<ParsedJson> fetch_json(http::Request request) {
  // A reply whose body stopped early (body_end not complete) counts as a failure, so a partial
  // reply is never parsed.
  request.timeout = kEngineRequestTimeout;
  request.reply_cap = kReplyCap;
  request.wants_body = is_success;
  http::Outcome outcome = http::fetch(request);
  if (!outcome.ok() || !is_success(outcome.reply().status) ||
      outcome.reply().body_end != http::BodyEnd::complete) {
    return std::nullopt;
  }
  auto parsed = read_json(outcome.reply().body);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// The floor reply: {"min_version": text or null}; other keys ignored.
std::optional<std::optional<std::string>> fetch_floor(const std::string& url) {
  http::Request request;
  request.url = url;
  auto parsed = fetch_json(request);
  if (!parsed || !parsed->value.is_object() || parsed->is_duplicate("/min_version")) {
    return std::nullopt;
  }
  const Json* floor = json_member(parsed->value, "min_version");
  if (floor == nullptr || floor->is_null()) return std::optional<std::string>();
  if (!floor->is_string()) return std::nullopt;
  return std::optional<std::string>(floor->get<std::string>());
}

void refresh_floor(const std::string& url, const UpdatePaths& paths) {
  // The network request runs before the lock is taken, so a slow Engine never blocks other
  // load-change-save cycles.
  auto floor = fetch_floor(url);
  if (!floor) {
    log::debug(kModule, kFloorFetchFailed);
    return;
  }
  std::lock_guard lock(update_files_mutex());
  UpdateConfig config = load_update_config(paths.update_config);
  // An unchanged floor is not rewritten. A failed save is ignored, so the next check simply tries
  // again.
  if (config.min_version == *floor) return;
  log::info(kModule, kFloorUpdated, {{"floor", floor->value_or("none")}});
  config.min_version = *floor;
  (void)save_update_config(config, paths.update_config);
}

// Besides the key, the headers report this version and the supervisor's restarts and state. A
// missing callback sends 0 restarts or the state "quiet". An invalid policy reply gives none, so
// the cached policy stays.
std::optional<ManagedPolicy> fetch_managed_policy(const UpdateContext& context,
                                                  const ManagedPolicyRequest& request) {
  // A key that is not a valid header value is never sent.
  if (!http::is_valid_header_value(request.api_key)) return std::nullopt;
  http::Request get;
  get.url = request.url;
  get.headers = {
      {"X-API-Key", request.api_key},
      {"X-QV-Agent-Version", std::string(kCurrentVersion)},
      {"X-QV-Proxy-Restarts",
       std::to_string(context.proxy_restarts ? context.proxy_restarts() : 0u)},
      {"X-QV-Supervisor-State", context.supervisor_state ? context.supervisor_state() : "quiet"},
  };
  auto parsed = fetch_json(get);
  if (!parsed) return std::nullopt;
  return managed_policy_from_json(*parsed);
}

void refresh_managed_policy(const UpdateContext& context, const ManagedPolicyRequest& request,
                            const UpdatePaths& paths) {
  auto fetched = fetch_managed_policy(context, request);
  if (!fetched) {
    log::debug(kModule, kPolicyFetchFailed);
    return;
  }
  std::lock_guard lock(update_files_mutex());
  const PolicyLoad stored = load_managed_policy(paths.policy);
  const bool unreadable = stored.kind == PolicyLoad::Kind::unreadable;
  if (unreadable) log::warn(kModule, kPolicyUnreadable);
  // An unreadable policy.json is always replaced, even by a policy equal to the defaults. A
  // readable one is rewritten only when the fetched policy differs.
  if (!unreadable && stored.policy == *fetched) return;
  log::info(kModule, kPolicyUpdated, {{"managed", fetched->manages_anything()}});
  (void)save_managed_policy(*fetched, paths.policy);
}

// Being below the floor overrides everything and forces automatic. Otherwise the organisation's
// forced mode applies while fleet, else the user's mode. For example, a user's off under a
// fleet-forced notify gives notify.
UpdateMode mode_in_force(const UpdatePaths& paths) {
  const UpdateConfig config = load_update_config(paths.update_config);
  const ManagedPolicy policy = load_managed_policy(paths.policy).policy;
  if (below_floor(config, policy)) return UpdateMode::automatic;
  return policy.forced_mode().value_or(config.mode);
}

void record_last_check(const UpdatePaths& paths) {
  std::lock_guard lock(update_files_mutex());
  UpdateConfig config = load_update_config(paths.update_config);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Whole Unix seconds; a clock reading before 1970 stores no last check.
  config.last_check = seconds >= 0 ? std::optional<std::uint64_t>(seconds) : std::nullopt;
  (void)save_update_config(config, paths.update_config);
}

std::string fill_placeholders(std::string url) {
  const std::pair<std::string_view, std::string> values[] = {
      {"{{target}}", "linux"},
      {"{{arch}}", machine_arch()},
      {"{{current_version}}", std::string(kCurrentVersion)},
  };
  for (const auto& [name, value] : values) {
    for (std::size_t at = url.find(name); at != std::string::npos; at = url.find(name, at)) {
      url.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return url;
}

// Called only with a refusing plan, so any kind other than not_enrolled means
// disabled_by_organisation.
UpdateStatus plan_refusal(const UpdatePlan& plan) {
  if (plan.kind == UpdatePlan::Kind::not_enrolled) return status(Kind::not_enrolled);
  return status(Kind::disabled_by_organisation);
}

}  // namespace

std::filesystem::path install_lock_path(const UpdatePaths& paths) {
  return paths.update_config.parent_path() / "update.lock";
}

// Every endpoint is checked before any request is made, and the first bad one fails the whole
// updater. The key is parsed only after all endpoints pass.
Result<Updater> build_updater(const UpdateContext& context,
                              const std::vector<std::string>& endpoints,
                              const std::string& cohort_id) {
  if (endpoints.empty()) return Error("no update source is configured");
  for (const std::string& endpoint : endpoints) {
    // The address as it is requested, placeholders filled: never a raw template.
    const std::string filled = fill_placeholders(endpoint);
    if (!http::is_valid_url(filled)) {
      return Error("update URL " + filled +
                   " is not a URL: it is not an absolute http or https address");
    }
    if (filled.size() < 8 || !text::ascii_iequals(filled.substr(0, 8), "https://")) {
      return Error("update URL " + filled + " does not use https");
    }
  }
  auto key = parse_update_key(context.update_key);
  if (!key.ok()) return key.error();
  return Updater{endpoints, cohort_id, *key};
}

// The first endpoint that gives a definite answer ends the loop: a 204, a release that is not
// newer, or a newer release. Only failures move on to the next endpoint. For example, an
// organisation feed answering 503 and a built-in feed that cannot connect give "the update feed
// answered HTTP 503; " followed by the connection failure's sentence.
Result<std::optional<Release>> check_feed(const Updater& updater) {
  // Every feed's cause, in the order they were tried: the first is usually the
  // organisation's, whose cause matters most, and the built-in feed's comes after it.
  std::string causes;
  auto failed = [&causes](const std::string& cause) {
    if (!causes.empty()) causes += "; ";
    causes += cause;
  };
  for (const std::string& endpoint : updater.endpoints) {
    http::Request request;
    request.url = fill_placeholders(endpoint);
    request.headers = {{"X-QV-Cohort", updater.cohort_id}};
    request.connect_timeout = kFeedConnectTimeout;
    request.timeout = kFeedTimeout;
    request.reply_cap = kReplyCap;
    request.max_redirects = kFeedRedirects;
    request.wants_body = is_success;
    http::Outcome outcome = http::fetch(request);
    if (!outcome.ok()) {
      failed(outcome.failure().sentence);
      continue;
    }
    const http::Reply& reply = outcome.reply();
    // A 204 ends the check at once; later endpoints are not asked.
    if (reply.status == 204) return std::optional<Release>();
    if (!is_success(reply.status)) {
      // A non-2xx reply that came from a redirect to http is reported with the insecure-redirect
      // text instead of its status.
      failed(reply.redirect_scheme == "http"
                 ? std::string(kInsecureRedirectText)
                 : "the update feed answered HTTP " + std::to_string(reply.status));
      continue;
    }
    if (reply.body_end != http::BodyEnd::complete) {
      failed("the release description could not be read: " + reply.problem);
      continue;
    }
    auto release = parse_release_description(reply.body, machine_arch());
    if (!release.ok()) {
      failed(release.error().message);
      continue;
    }
    // Only a strictly newer release counts: never a downgrade.
    if (release->parsed_version <= *parse_version(kCurrentVersion)) {
      return std::optional<Release>();
    }
    return std::optional<Release>(std::move(*release));
  }
  // An empty list of causes, as with no endpoints, gets the same text as build_updater's.
  if (causes.empty()) return Error("no update source is configured");
  return Error(causes);
}

UpdateStatus check_and_install_update(const UpdateContext& context,
                                      const config::EffectiveConfig& settings,
                                      const UpdatePaths& paths, bool manual) {
  const UpdatePlan first = resolve_update_plan(paths, settings, context.builtin_feed);
  // The floor is fetched only for a plan that has sources. The managed policy is fetched even for
  // a refusing plan, so an organisation's change can lift the refusal when the plan is resolved
  // again below.
  if (first.kind == UpdatePlan::Kind::sources && first.floor_url) {
    refresh_floor(*first.floor_url, paths);
  }
  if (first.managed_policy) refresh_managed_policy(context, *first.managed_policy, paths);

  // Again: a policy stored just now may pin another channel.
  const UpdatePlan plan = resolve_update_plan(paths, settings, context.builtin_feed);
  if (plan.kind != UpdatePlan::Kind::sources) return plan_refusal(plan);

  // The mode is read after both refreshes, so a new floor or policy applies to this check. Off
  // stops only periodic checks; a manual check still asks the feed.
  const UpdateMode mode = mode_in_force(paths);
  if (mode == UpdateMode::off && !manual) return status(Kind::disabled);

  // load_cohort_id takes the files lock and may create and save a cohort id first.
  auto updater = build_updater(context, plan.endpoints, load_cohort_id(paths.update_config));
  if (!updater.ok()) {
    log::debug(kModule, kUpdaterUnavailable, {{"error", updater.error().message}});
    return status(Kind::failed, updater.error().message);
  }
  auto found = check_feed(*updater);
  if (!found.ok()) {
    log::debug(kModule, kCheckFailed, {{"error", found.error().message}});
    return status(Kind::failed, found.error().message);
  }
  // last_check is recorded only after a feed answered, including when there is no update.
  record_last_check(paths);

  if (!found->has_value()) {
    log::debug(kModule, kNoUpdate);
    // update_none goes out only for manual checks, so periodic checks stay silent when nothing is
    // found.
    if (manual) emit(context, page::event::update_none, Json(nullptr));
    return status(Kind::up_to_date);
  }
  const Release& release = **found;
  // Notify, and off during a manual check, announce the release without downloading it.
  if (mode != UpdateMode::automatic) {
    emit(context, page::event::update_available, update_info(release));
    return status(Kind::available, release.version);
  }

  // A copy that cannot replace itself announces the release instead of downloading it.
  auto appimage = installable_appimage();
  if (!appimage.ok()) {
    log::warn(kModule, kInstallFailed, {{"error", appimage.error().message}});
    emit(context, page::event::update_available, update_info(release));
    return status(Kind::available, release.version);
  }
  InstallOutcome installed =
      download_and_install(release, updater->key, *appimage, install_lock_path(paths));
  switch (installed.kind) {
    case InstallOutcome::Kind::download_failed:
      log::warn(kModule, kDownloadFailed, {{"error", installed.error}});
      return status(Kind::failed, installed.error);
    case InstallOutcome::Kind::busy:
      // The install that runs sends its own outcome when its download ends.
      log::debug(kModule, kInstallBusy, {{"error", installed.error}});
      return status(Kind::failed, installed.error);
    case InstallOutcome::Kind::sweep_running:
      // Nothing downloads: the error asks the user to try again.
      log::warn(kModule, kCheckFailed, {{"error", installed.error}});
      return status(Kind::failed, installed.error);
    // Both leave the AppImage at its path as it was, so the release is announced for the user to
    // install.
    case InstallOutcome::Kind::refused:
    case InstallOutcome::Kind::install_failed:
      log::warn(kModule, kInstallFailed, {{"error", installed.error}});
      emit(context, page::event::update_available, update_info(release));
      return status(Kind::available, release.version);
    case InstallOutcome::Kind::installed:
      break;
  }
  // The staged event carries only the version; the new file applies when the shell starts again.
  log::info(kModule, kStaged, {{"version", release.version}});
  Json staged = Json::object();
  staged["version"] = release.version;
  emit(context, page::event::update_staged, staged);
  return status(Kind::staged, release.version);
}

UpdateStatus run_update_check(const UpdateContext& context, bool manual) {
  // The settings and paths are resolved afresh for every check.
  return check_and_install_update(context, config::resolve_shell_config(context.managed_root),
                                  update_paths(), manual);
}

std::string update_status_text(const UpdateStatus& outcome) {
  switch (outcome.kind) {
    case Kind::disabled_by_organisation:
      return "Software updates are turned off by your organisation";
    case Kind::not_enrolled:
      return "Connect this device to check for updates";
    default:
      return {};
  }
}

// Success is null for up_to_date, available and staged alike. A release found is reported to the
// window through the events the check sends. Off cannot refuse here, since the check is manual.
Result<Json> check_now(const UpdateContext& context) {
  const UpdateStatus outcome = run_update_check(context, true);
  if (outcome.kind == Kind::disabled_by_organisation || outcome.kind == Kind::not_enrolled) {
    return Error(update_status_text(outcome));
  }
  // The window says "Checked just now" on success: a check that reached no feed fails.
  if (outcome.kind == Kind::failed) return Error(outcome.text);
  return Json(nullptr);
}

// Unlike a check, this refreshes neither floor nor policy, ignores the mode, records no last check
// and sends no events.
Result<Json> install_update(const UpdateContext& context) {
  const UpdatePaths paths = update_paths();
  const UpdatePlan plan = resolve_update_plan(
      paths, config::resolve_shell_config(context.managed_root), context.builtin_feed);
  if (plan.kind != UpdatePlan::Kind::sources) return Error(update_status_text(plan_refusal(plan)));
  // Answered at once, before the feed is asked: the running install ends the job.
  if (install_running(install_lock_path(paths))) return Error(std::string(kInstallBusyText));
  auto updater = build_updater(context, plan.endpoints, load_cohort_id(paths.update_config));
  if (!updater.ok()) return updater.error();
  auto found = check_feed(*updater);
  if (!found.ok()) return found.error();
  // This also covers a release that is not newer than this version.
  if (!found->has_value()) return Error("No update available");
  auto appimage = installable_appimage();
  if (!appimage.ok()) return appimage.error();
  InstallOutcome installed =
      download_and_install(**found, updater->key, *appimage, install_lock_path(paths));
  if (installed.kind != InstallOutcome::Kind::installed) return Error(installed.error);
  // Without a restart callback the install stays in place and applies at the next start.
  if (!context.restart) return Json(nullptr);
  auto restarted = context.restart();
  if (restarted.ok()) return Json(nullptr);
  return Error("could not restart Quorvel: " + restarted.error().message +
               " \u2014 the update is installed and applies at the next start");
}

}  // namespace qvn::update
