// next-interval, update-loop, tray-check and verify-package: the update schedule and the
// signature check without a display. The environment variables QVSHELL_UPDATE_KEY,
// QVSHELL_BUILTIN_FEED, QVSHELL_MANAGED_ROOT and QVSHELL_APPROVAL_DEADLINE replace the
// build's update key, public feed, managed root and approval deadline for every verb.
#include <cstdio>
#include <cstdlib>

#include "headless_host.hpp"
#include "probe.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/desktop/account.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/update/schedule.hpp"
#include "qvnimbrel/update/signature.hpp"
#include "script_session.hpp"

namespace qvn::shell_probe {
namespace {

// Applies environment overrides to the build's account settings and runs verbs that exercise the
// update schedule, the update loop, the tray's update check and the package signature check. The
// loop, tray and verify verbs read their settings through probe_account_settings. next-interval
// reads the saved update config and cached policy instead. The loop and tray verbs build a clock,
// runtime, protection switch and supervisor in that order, since each is constructed from the ones
// before it.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

desktop::AccountSettings probe_account_settings() {
  desktop::AccountSettings settings = desktop::builtin_account_settings();
  // An unset or empty variable keeps the build's value, because env_text returns nothing in both
  // cases.
  if (auto key = env_text("QVSHELL_UPDATE_KEY")) settings.update_key = *key;
  if (auto feed = env_text("QVSHELL_BUILTIN_FEED")) settings.builtin_feed = *feed;
  if (auto root = env_text("QVSHELL_MANAGED_ROOT")) settings.managed_root = *root;
  if (auto deadline = env_text("QVSHELL_APPROVAL_DEADLINE")) {
    // The text is read as decimal seconds by strtoul: "90" gives 90 s, and text with no leading
    // digits gives 0.
    settings.approval_deadline = std::chrono::seconds(std::strtoul(deadline->c_str(), nullptr, 10));
  }
  return settings;
}

namespace {

int next_interval_verb(Args& args) {
  if (!args.empty()) return usage_error("next-interval");
  auto interval = update::next_interval(update::load_update_config(update::update_config_path()),
                                        update::load_cached_policy());
  std::printf("%lld\n", static_cast<long long>(interval.count()));
  return 0;
}

int update_loop_verb(Args& args) {
  std::string checks_text;
  if (!take_option(args, "--checks", checks_text) || !args.empty()) {
    return usage_error("update-loop --checks N");
  }
  const unsigned long checks = std::strtoul(checks_text.c_str(), nullptr, 10);
  // Zero, like text with no leading digits, is refused before any log or host is set up.
  if (checks == 0) return usage_error("update-loop --checks N (N at least 1)");
  log::init("info", stderr);
  HeadlessHost host(stderr, probe_argv());
  desktop::SystemClock clock;
  desktop::Runtime runtime(clock);
  desktop::ProtectionSwitch protection(runtime);
  desktop::Supervisor supervisor(protection, clock);
  unsigned long done = 0;
  update::update_check_loop(desktop::update_context(host, supervisor, probe_account_settings()),
                            [&](std::chrono::seconds interval) {
                              std::printf("WAIT %lld\n", static_cast<long long>(interval.count()));
                              std::fflush(stdout);
                              // Each wait is printed and flushed so a reader sees it at once. The
                              // callback returns true for the first N-1 calls and false on the
                              // Nth, so --checks 3 yields true, true, false.
                              return ++done < checks;
                            });
  return 0;
}

int tray_check_verb(Args& args) {
  if (!args.empty()) return usage_error("tray-check");
  log::init("info", stderr);
  HeadlessHost events(stderr, probe_argv());
  // Events and logs go to standard error through the first host, while this second host puts only
  // the tray's notices on standard output.
  HeadlessHost notices(stdout, probe_argv());
  desktop::SystemClock clock;
  desktop::Runtime runtime(clock);
  desktop::ProtectionSwitch protection(runtime);
  desktop::Supervisor supervisor(protection, clock);
  update::tray_check_for_updates(
      desktop::update_context(events, supervisor, probe_account_settings()),
      [&](const update::TrayNotice& notice) {
        notices.show_notification(notice.title, notice.body);
      });
  return 0;
}

int verify_package_verb(Args& args) {
  if (args.size() != 2) return usage_error("verify-package FILE SIGFILE");
  auto key = update::parse_update_key(probe_account_settings().update_key);
  // The key is parsed before either file is read, so a bad key fails even when the paths are also
  // wrong.
  if (!key.ok()) return fail(key.error().message);
  auto package = read_file(args[0]);
  auto signature = read_file(args[1]);
  if (!package.ok()) return fail(package.error().message);
  if (!signature.ok()) return fail(signature.error().message);
  auto verified = update::verify_package(*key, *signature, *package);
  // A signature that does not verify prints its reason on standard output with status 1, unlike
  // the fail path used for an unreadable key or file.
  if (!verified.ok()) {
    std::printf("%s\n", verified.error().message.c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

const ProbeVerb kNextInterval("next-interval", "", next_interval_verb);
const ProbeVerb kUpdateLoop("update-loop", "--checks N", update_loop_verb);
const ProbeVerb kTrayCheck("tray-check", "", tray_check_verb);
const ProbeVerb kVerifyPackage("verify-package", "FILE SIGFILE", verify_package_verb);

}  // namespace
}  // namespace qvn::shell_probe
