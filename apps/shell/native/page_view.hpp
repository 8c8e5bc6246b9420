// The main window's web view and its bridge to the page. The only file of the shell that
// includes WebKit: the qv scheme serving the embedded front end, the page's calls into
// the command dispatcher and their answers, events into the page, and the lock that
// keeps the view on our own pages. GUI thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/ipc.hpp"

namespace qvn::shell {

// What the page's views reach the shell through: the command dispatcher (built on the GUI
// thread at the first call from a page, after every extra row, over the shell's parts) and
// the host that opens links outside. Outlives every view made with it.
class PageLinks {
 public:
  PageLinks(desktop::Host& host, desktop::CommandParts parts);
  ~PageLinks();
  PageLinks(const PageLinks&) = delete;
  PageLinks& operator=(const PageLinks&) = delete;

  // Adds a row to the page's commands. Only before the page's first call (the test twin's
  // extra commands).
  void add_command(desktop::Command command);
  desktop::Dispatcher& dispatcher();
  desktop::Host& host() { return host_; }

 private:
  desktop::Host& host_;
  desktop::CommandParts parts_;
  std::vector<desktop::Command> extra_commands_;
  std::unique_ptr<desktop::Dispatcher> dispatcher_;
};

// Creates the web view for `window`, loads qv://app/index.html and returns it as a widget
// to pack into the window. `transparent`: the page paints the background.
GtkWidget* create_page_view(GtkWindow* window, bool transparent, PageLinks& links);

// Hands an event to the page of `view`, in the order sent; events sent before the page
// has finished loading wait for it.
void deliver_page_event(GtkWidget* view, const std::string& name, const Json& payload,
                        desktop::EventTarget target);

// Runs `then(true)` once the page of `view` has finished loading (at once when it has),
// or `then(false)` when it has not within 10 s.
void when_page_loaded(GtkWidget* view, std::function<void(bool loaded)> then);

// Runs `body` as the body of an async function in the page and hands its JSON value
// (undefined as null), or the exception's text, to `done`, on the GUI thread.
void run_page_function(GtkWidget* view, const std::string& body,
                       std::function<void(Result<Json>)> done);

}  // namespace qvn::shell
