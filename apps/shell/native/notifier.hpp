// Desktop notifications through libnotify, shown from one task: showing is a blocking
// D-Bus call and never runs on the GUI thread. A failure is logged as the warning "could
// not show notification"; the caller is not told.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::shell {

class Notifier {
 public:
  // The task runs on `runtime`, which outlives the notifier.
  explicit Notifier(desktop::Runtime& runtime) : runtime_(runtime) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // notify_init with the product name and the task "notifications", which shows the
  // queued notifications in order until the runtime's stop; once, at start.
  void start();
  // Queues one notification; returns at once.
  void queue(std::string title, std::string body);

 private:
  void work(std::stop_token stop);

  desktop::Runtime& runtime_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::pair<std::string, std::string>> items_;
  bool served_ = false;  // the task runs
};

// `&`, `<` and `>` as entities, for servers that render body markup.
std::string escape_body_markup(std::string_view body);

}  // namespace qvn::shell
