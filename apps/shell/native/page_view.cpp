#include "page_view.hpp"

#include <webkit2/webkit2.h>

namespace qvn::shell {

GtkWidget* create_page_view(GtkWindow* window, bool transparent) {
  GtkWidget* view = webkit_web_view_new();
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  // The front end and its scheme are loaded here once they exist; until then the view
  // stays empty.
  return view;
}

void deliver_page_event(GtkWidget* view, const std::string& name, const Json& payload) {}

}  // namespace qvn::shell
