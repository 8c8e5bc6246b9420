/*
 * Polls protection health on a timer, refreshes the tray on each pass, and logs and notifies when
 * health goes bad or comes back. Each pass probes the agent ports and asks the intercept status
 * cache for a check only when the probe says on. It combines both with protection_health and
 * stores the result under the mutex as last_, so health_change can compare it with the previous
 * pass. health_notice then picks the title and text from three inputs: the change, the first
 * failing part, and whether any monitored tool is counted.
 */
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/desktop/health.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"
#include "qvnimbrel/desktop/monitored_tools.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::desktop {
namespace {

constexpr std::string_view kLog = "qvnimbrel_shell::health";

}  // namespace

// The first pass, and any pass that ends off, give no change. After not_working, on is came_back;
// after off or on, not_working is went_bad. Example: last on and now not_working gives went_bad,
// while not_working twice gives none.
HealthChange health_change(std::optional<Health> last, Health now) {
  if (!last || now == Health::off) return HealthChange::none;
  if (now == Health::on) {
    return *last == Health::not_working ? HealthChange::came_back : HealthChange::none;
  }
  return *last == Health::not_working ? HealthChange::none : HealthChange::went_bad;
}

std::optional<Notice> health_notice(HealthChange change, StopCause cause, bool no_tool_checked) {
  switch (change) {
    case HealthChange::none:
      return std::nullopt;
    case HealthChange::went_bad:
      // Nothing was being checked, so nothing stopped being checked: only the part that
      // stopped is news.
      if (no_tool_checked) {
        // With no tool counted, the text names the failing part and says no tool is checked yet,
        // instead of saying that apps connect directly.
        switch (cause) {
          case StopCause::pac_server:
            return Notice{"Quorvel stopped working",
                          "The PAC server stopped. No AI tool is being checked yet."};
          case StopCause::desktop_setting:
            return Notice{"Quorvel stopped working",
                          "The desktop proxy setting no longer leads to Quorvel. No AI tool is "
                          "being checked yet."};
          case StopCause::ca_trust:
            return Notice{"Quorvel stopped working",
                          "HTTPS inspection is no longer trusted. No AI tool is being checked "
                          "yet."};
          case StopCause::proxy:
            break;
        }
        return Notice{"Quorvel stopped working",
                      "The inspection proxy stopped. No AI tool is being checked yet."};
      }
      switch (cause) {
        case StopCause::pac_server:
          return Notice{"Quorvel stopped protecting you",
                        "The PAC server stopped, so your AI apps are connecting directly and "
                        "nothing is being checked."};
        case StopCause::desktop_setting:
          return Notice{"Quorvel stopped protecting you",
                        "The desktop proxy setting no longer leads to Quorvel, so your AI apps "
                        "are connecting directly and nothing is being checked."};
        case StopCause::ca_trust:
          return Notice{"Quorvel stopped protecting you",
                        "HTTPS inspection is no longer trusted, so your AI apps are not being "
                        "checked."};
        case StopCause::proxy:
          break;
      }
      return Notice{"Quorvel stopped protecting you",
                    "The inspection proxy stopped, so your AI apps are not being checked."};
    case HealthChange::came_back:
      if (no_tool_checked) {
        return Notice{"Quorvel is on again",
                      "No AI tool is being checked yet. Choose AI tools in Quorvel."};
      }
      return Notice{"Quorvel is protecting you again", "Your AI apps are being checked."};
  }
  // Reached only by a value outside HealthChange's named cases.
  return std::nullopt;
}

HealthPoll::HealthPoll(ProtectionSwitch& protection, Clock& clock)
    : protection_(protection), clock_(clock) {}

// A pass runs after each interval for as long as sleep_for returns true; the stop token is handed
// to the sleep.
void HealthPoll::run(Host& host, std::stop_token stop) {
  while (clock_.sleep_for(kHealthPollInterval, stop)) pass(host);
}

void HealthPoll::pass(Host& host) {
  // Tested once, before the probe: a change that begins during the probe may be seen
  // half done, and the poll then shows what it saw.
  if (protection_.transitions_in_flight().load() != 0) return;
  auto ports = protection_.probes().agent_ports();
  bool switch_on = protection_.switch_on();
  const Health probed = health_from_probe(ports.proxy_listening, ports.pac_serving, switch_on);
  // Both ports answering is not enough: the CA must still be trusted and the desktop setting
  // still lead to them, as the window's status snapshot asks. The check is made again only
  // when what it reads changed.
  intercept::Coverage checked;
  // The intercept check runs only when the switch is on and both ports answer. Otherwise checked
  // stays a default Coverage, which protection_health never reads for a probe that is not on.
  if (probed == Health::on) checked = protection_.intercept_status().snapshot_at_rest(ports);
  const Health now = protection_health(switch_on, ports, checked);
  // The cause is the first failing part in this order: PAC server, proxy, CA trust, and otherwise
  // the desktop setting. It is computed on every pass, but health_notice reads it only for
  // went_bad.
  const StopCause cause = !ports.pac_serving       ? StopCause::pac_server
                          : !ports.proxy_listening ? StopCause::proxy
                          : !checked.ca_trusted    ? StopCause::ca_trust
                                                   : StopCause::desktop_setting;
  HealthChange change;
  {
    // last_ is also read by last_health, so the comparison and the store happen together under the
    // lock.
    std::lock_guard lock(mutex_);
    change = health_change(last_, now);
    last_ = now;
  }
  // The tray is refreshed on every pass, not only when health changes.
  host.refresh_tray(now);
  if (change == HealthChange::went_bad) {
    // setting_routed and ca_trusted come from the cause, so only the one part named as the cause
    // is logged false; a later part that also fails is still logged true.
    log::warn(kLog, "protection stopped working",
              {{"proxy_listening", ports.proxy_listening},
               {"pac_serving", ports.pac_serving},
               {"setting_routed", cause != StopCause::desktop_setting},
               {"ca_trusted", cause != StopCause::ca_trust}});
  } else if (change == HealthChange::came_back) {
    log::info(kLog, "protection is working again");
  }
  // Monitored tools are counted only when there is a change to report.
  const bool no_tool_checked =
      change != HealthChange::none && monitored_tool_count(monitored_tools_) == 0;
  if (auto notice = health_notice(change, cause, no_tool_checked)) {
    host.show_notification(notice->title, notice->body);
  }
}

std::optional<Health> HealthPoll::last_health() {
  std::lock_guard lock(mutex_);
  return last_;
}

void start_status_poll(HealthPoll& poll, Host& host, const TaskStarter& start) {
  // The task keeps references to poll and host, so both must outlive it.
  start("health-poll", [&poll, &host](std::stop_token stop) { poll.run(host, stop); });
}

}  // namespace qvn::desktop
