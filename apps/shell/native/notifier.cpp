/*
 * Shows desktop notifications from one worker task. `queue` can be called from any thread: it
 * appends to a deque under `mutex_` and wakes `ready_`. `work` takes items out one at a time and
 * shows each outside the lock through libnotify. `start` must run first; until it has started the
 * task and set `served_`, every queued item is logged and dropped.
 */
#include "notifier.hpp"

#include <libnotify/notify.h>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/desktop/identity.hpp"

namespace qvn::shell {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::tray";

// Asks the server on every call. The capability list and its strings belong to the caller and are
// freed here.
bool server_renders_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

void show(const std::string& title, const std::string& body) {
  // Escapes only for servers that parse markup; others receive the text unchanged.
  const std::string shown = server_renders_markup() ? escape_body_markup(body) : body;
  NotifyNotification* notification = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    log::warn(kModule, "could not show notification",
              {{"error", text::utf8_lossy(error ? error->message : "unknown error")},
               {"title", text::utf8_lossy(title)}});
    if (error) g_error_free(error);
  }
  g_object_unref(notification);
}

}  // namespace

void Notifier::work(std::stop_token stop) {
  for (;;) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock lock(mutex_);
      // With a stop requested, the wait returns false only once the queue is empty, so items
      // already queued are still shown before the loop ends.
      if (!ready_.wait(lock, stop, [this] { return !items_.empty(); })) return;
      item = std::move(items_.front());
      items_.pop_front();
    }
    // Shown outside the lock, so the blocking call never holds up `queue`.
    show(item.first, item.second);
  }
}

// Only `&`, `<` and `>` are replaced; quotes pass unchanged. For example, "a<b & c" becomes
// "a&lt;b &amp; c".
std::string escape_body_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Notifier::start() {
  notify_init(std::string(desktop::kProductName).c_str());
  bool started = runtime_.start_task("notifications", [this](std::stop_token stop) { work(stop); });
  if (!started) {
    log::error(kModule, "could not start the notification thread");
    return;
  }
  std::lock_guard lock(mutex_);
  // Set only after the task has started. If starting fails, `served_` stays false and `queue`
  // drops each item with a warning.
  served_ = true;
}

void Notifier::queue(std::string title, std::string body) {
  {
    std::lock_guard lock(mutex_);
    if (!served_) {
      // Nothing would ever show it: say so now instead of queueing it for good.
      log::warn(kModule, "could not show notification",
                {{"error", "the notification thread is not running"},
                 {"title", text::utf8_lossy(title)}});
      return;
    }
    // Both strings are made valid UTF-8 before they cross to the worker.
    items_.emplace_back(text::utf8_lossy(title), text::utf8_lossy(body));
  }
  // Notified after the lock is released, so the woken worker does not immediately block on the
  // mutex.
  ready_.notify_one();
}

}  // namespace qvn::shell
