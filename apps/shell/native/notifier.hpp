// Desktop notifications through libnotify, shown from one worker thread: showing is a
// blocking D-Bus call and never runs on the GUI thread. A failure is logged as the
// warning "could not show notification"; the caller is not told.
#pragma once

#include <string>
#include <string_view>

namespace qvn::shell {

// notify_init with the product name and the worker thread; once, at start.
void start_notifier();
// Queues one notification; returns at once.
void queue_notification(std::string title, std::string body);

// `&`, `<` and `>` as entities, for servers that render body markup.
std::string escape_body_markup(std::string_view body);

}  // namespace qvn::shell
