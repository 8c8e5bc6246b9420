#include "qvnimbrel/desktop/account.hpp"

#include <condition_variable>
#include <mutex>

#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/shell_config.hpp"
#include "qvnimbrel/update/schedule.hpp"

namespace qvn::desktop {
namespace {

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

AccountSettings& current_settings() {
  static AccountSettings settings = builtin_account_settings();
  return settings;
}

// Background checks in flight, so that a test driver can wait for them.
struct TaskCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

TaskCount& task_count() {
  static TaskCount count;
  return count;
}

void start_counted_task(std::string name, std::function<void(std::stop_token)> body) {
  {
    std::lock_guard lock(task_count().mutex);
    ++task_count().running;
  }
  start_task(std::move(name), [body = std::move(body)](std::stop_token stop) {
    body(stop);
    std::lock_guard lock(task_count().mutex);
    if (--task_count().running == 0) task_count().idle.notify_all();
  });
}

}  // namespace

AccountSettings builtin_account_settings() {
  AccountSettings settings;
  settings.update_key = builtin_update_pubkey();
  settings.builtin_feed = std::string(builtin_update_feed_url());
  return settings;
}

void set_account_settings(AccountSettings settings) {
  std::lock_guard lock(settings_mutex());
  current_settings() = std::move(settings);
}

AccountSettings account_settings() {
  std::lock_guard lock(settings_mutex());
  return current_settings();
}

update::UpdateContext update_context(Host& host) {
  const AccountSettings settings = account_settings();
  update::UpdateContext context;
  context.update_key = settings.update_key;
  context.builtin_feed = settings.builtin_feed;
  context.managed_root = settings.managed_root;
  context.emit = [&host](const std::string& event,
                         const Json& payload) -> std::optional<std::string> {
    host.emit(event, payload, EventTarget::All);
    return std::nullopt;
  };
  context.proxy_restarts = [] { return std::uint32_t{0}; };
  context.supervisor_state = [] { return std::string("quiet"); };
  context.restart = [&host] { return host.restart(); };
  return context;
}

void start_update_check_after_connect(Host& host) {
  start_counted_task("update-connect", [&host](std::stop_token) {
    (void)update::run_update_check(update_context(host), false);
  });
}

bool wait_for_update_tasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(task_count().mutex);
  return task_count().idle.wait_for(lock, limit, [] { return task_count().running == 0; });
}

void start_update_loop(Host& host) {
  start_task("update-loop", [&host](std::stop_token stop) {
    update::update_check_loop(update_context(host), [stop](std::chrono::seconds interval) {
      return system_clock().sleep_for(interval, stop);
    });
  });
}

void start_tray_update_check(Host& host) {
  start_counted_task("update-tray", [&host](std::stop_token) {
    update::tray_check_for_updates(update_context(host), [&host](const update::TrayNotice& notice) {
      host.show_notification(notice.title, notice.body);
    });
  });
}

void add_account_services(ShellServices& services) {
  services.start_update_loop = start_update_loop;
  services.start_tray_update_check = start_tray_update_check;
}

}  // namespace qvn::desktop
