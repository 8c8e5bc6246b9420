// The yardstick of the window-at-rest comparison (bench/window_at_rest.py): a bare WebKitGTK
// window of the shell's size showing a static page, with nothing else running in it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=en><head><meta charset=utf-8><title>Bare</title>"
    "<style>body{font:14px sans-serif;margin:0;display:flex;height:100vh}"
    "nav{width:200px;background:#f4f4f6;padding:16px}main{flex:1;padding:24px}"
    "li{margin:6px 0}</style></head><body><nav><b>Bare window</b><ul>"
    "<li>Overview</li><li>Activity</li><li>Tools</li><li>Settings</li></ul></nav>"
    "<main><h1>A static page</h1><p>Nothing on this page changes, polls or animates.</p>"
    "<table><tr><th>Day</th><th>Total</th></tr><tr><td>Mon</td><td>12</td></tr>"
    "<tr><td>Tue</td><td>7</td></tr></table></main></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit window");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
