// Hand-over to the GTK main loop. Every GTK, indicator and web view object belongs to
// the GUI thread; other threads reach them only through these calls.
#pragma once

#include <functional>
#include <future>

namespace qvn::shell {

// Runs `job` on the GUI thread, after the jobs posted before it; at once when called on
// the GUI thread.
void gui_post(std::function<void()> job);

// Runs `query` on the GUI thread and waits for its answer; inline on the GUI thread.
template <class T>
T gui_query(std::function<T()> query) {
  std::promise<T> answer;
  auto result = answer.get_future();
  gui_post([&] { answer.set_value(query()); });
  return result.get();
}

}  // namespace qvn::shell
