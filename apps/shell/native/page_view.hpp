// The main window's web view and its bridge to the page. The only file of the shell that
// includes WebKit; the asset scheme and the command bridge live behind these calls.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "qvnimbrel/base/json.hpp"

namespace qvn::shell {

// Creates the web view for `window`, loads the front end and returns it as a widget to
// pack into the window. `transparent`: the page paints the background.
GtkWidget* create_page_view(GtkWindow* window, bool transparent);

// Hands an event with its payload to the page of `view`.
void deliver_page_event(GtkWidget* view, const std::string& name, const Json& payload);

}  // namespace qvn::shell
