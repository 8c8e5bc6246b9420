/*
 * Builds and drives the shell's one GTK top-level window. The window is created hidden, and its
 * web view is made only by the first call to `surface`. Events sent before the view exists wait in
 * `held_events_` and are handed over in order. Size and position cross `desktop::` in physical
 * pixels: GTK's logical values are multiplied by the scale factor on the way out and divided by it
 * on the way back. Closing, focus and surfacing report the window's visibility through `emit_`.
 */
#include "main_window.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "page_view.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/desktop/geometry.hpp"
#include "qvnimbrel/page_names.hpp"

namespace qvn::embedded {
extern const std::string_view window_icon_32;
}  // namespace qvn::embedded

namespace qvn::shell {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::window";
// Sizes beyond this are no real window; they are clamped before GTK sees them.
constexpr double kLargestWindowSide = 65535;

// Decodes the embedded PNG. It returns an icon with its own reference, or null when loading fails
// or the image is not 32×32 with alpha.
GdkPixbuf* decode_window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const auto& png = embedded::window_icon_32;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The pixbuf belongs to the loader, so it is referenced before the loader is released below.
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon && gdk_pixbuf_get_width(icon) == 32 && gdk_pixbuf_get_height(icon) == 32 &&
        gdk_pixbuf_get_has_alpha(icon)) {
      g_object_ref(icon);
    } else {
      icon = nullptr;
    }
  }
  g_object_unref(loader);
  return icon;
}

// Rounds after clamping to 1..65535, so a stored size can never be zero or outsized. For example,
// 0.4 becomes 1, 800.6 becomes 801 and 70000 becomes 65535.
int to_window_side(double logical) {
  return static_cast<int>(std::lround(std::clamp(logical, 1.0, kLargestWindowSide)));
}

}  // namespace

// Stores the sink and hook first, because the signal handlers connected at the end read them
// through `this`. The window must therefore outlive its GTK widget.
void MainWindow::create(const desktop::WindowConfig& config, EventSink emit,
                        std::function<void()> on_surface) {
  emit_ = std::move(emit);
  on_surface_ = std::move(on_surface);
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(widget);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, config.decorated);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_deletable(window_, config.closable);
  gtk_window_set_focus_on_map(window_, config.focus_when_shown);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_keep_above(window_, config.always_on_top);
  // `gtk_window_set_icon` takes its own reference, so the one from `decode_window_icon` is dropped
  // straight away.
  if (GdkPixbuf* icon = decode_window_icon()) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  // Transparent only where the screen composites; elsewhere the unpainted parts would
  // show garbage.
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (config.transparent && screen && gdk_screen_is_composited(screen)) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(widget, visual);
      gtk_widget_set_app_paintable(widget, TRUE);
      // Recorded so that `ensure_page` later makes the web view's background clear as well.
      transparent_ = true;
    }
  }

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), this);
}

// Does nothing once a view exists or before `create`. The held events are moved out first, so the
// vector is empty afterwards and each event is delivered only once.
void MainWindow::ensure_page() {
  if (view_ || !window_) return;
  view_ = create_page_view(window_, transparent_, page_links_);
  gtk_container_add(GTK_CONTAINER(window_), view_);
  gtk_widget_show(view_);
  auto held = std::exchange(held_events_, {});
  for (const auto& event : held) deliver_page_event(view_, event.name, event.payload, event.target);
}

void MainWindow::restore_geometry() {
  if (!window_) return;
  auto geometry = desktop::load_window_state();
  if (!geometry) return;
  // Stored positions are physical pixels. With scale 2, a saved x of 400 moves the window to
  // logical 200.
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window_)), 1);
  gtk_window_resize(window_, to_window_side(geometry->width), to_window_side(geometry->height));
  gtk_window_move(window_, geometry->x / scale, geometry->y / scale);
  // The saved place may lie on a monitor that is gone, so it is pulled back onto a screen.
  keep_on_screen();
}

void MainWindow::keep_on_screen() {
  if (!window_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const int scale = std::max(gtk_widget_get_scale_factor(widget), 1);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  // A mapped window reports its frame, including decorations. Otherwise only the inner size is
  // known.
  if (gdk_window && gtk_widget_get_mapped(widget)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(window_, &width, &height);
  }
  GdkMonitor* monitor = nullptr;
  if (gdk_window && gtk_widget_get_realized(widget)) {
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  } else {
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  // Falls back to the primary monitor. With no monitor at all, the window is left where it is.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  // Everything is passed in physical pixels. At scale 2, a window at logical (100, 50) is checked
  // as (200, 100), and a returned (0, 0) moves it to logical (0, 0).
  auto moved = desktop::keep_on_screen(
      {area.x * scale, area.y * scale, area.width * scale, area.height * scale}, width * scale,
      height * scale, {x * scale, y * scale});
  if (moved) gtk_window_move(window_, moved->x / scale, moved->y / scale);
}

void MainWindow::surface(const std::optional<std::string>& section) {
  if (!window_) {
    log::error(kModule, "main window is missing", {{"label", "main"}});
    return;
  }
  // The window is placed before it is shown, and `on_surface_` runs before the page is made or
  // shown.
  keep_on_screen();
  if (on_surface_) on_surface_();
  ensure_page();
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
  if (emit_) {
    emit_(page::event::window_visibility, Json(true));
    // The navigate event is sent only with a section and after the visibility event, so the page
    // hears them in that order.
    if (section) emit_(page::event::navigate, Json{{"section", *section}});
  }
}

void MainWindow::save_geometry() {
  if (!window_) return;
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window_)), 1);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  // `geometry_to_save` may return nothing, and then no state is written.
  auto geometry =
      desktop::geometry_to_save({x * scale, y * scale}, width * scale, height * scale, scale);
  if (geometry) desktop::save_window_state(*geometry);
}

void MainWindow::deliver_event(const std::string& name, const Json& payload,
                               desktop::EventTarget target) {
  if (view_) {
    deliver_page_event(view_, name, payload, target);
  } else {
    held_events_.push_back({name, payload, target});
  }
}

// Returning TRUE stops GTK's default handling, so the window is only hidden and never destroyed.
// The geometry is saved while the window is still shown.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->save_geometry();
  int x = 0, y = 0;
  gtk_window_get_position(self->window_, &x, &y);
  gtk_widget_hide(GTK_WIDGET(self->window_));
  // Hiding forgets the place; the next show puts the window back where it was.
  gtk_window_move(self->window_, x, y);
  if (self->emit_) self->emit_(page::event::window_visibility, Json(false));
  return TRUE;
}

// FALSE lets GTK's own focus handling run as well.
gboolean MainWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (self->emit_) self->emit_(page::event::window_visibility, Json(true));
  return FALSE;
}

// Saving on every focus loss keeps the stored geometry current even if the process ends without a
// close request.
gboolean MainWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<MainWindow*>(data)->save_geometry();
  return FALSE;
}

std::optional<desktop::MainWindowState> MainWindow::state() const {
  if (!window_) return std::nullopt;
  // The label is always "main". "Visible" here is GTK's visible flag, not whether the window is
  // mapped.
  return desktop::MainWindowState{"main", gtk_window_is_active(window_) == TRUE,
                                  gtk_widget_get_visible(GTK_WIDGET(window_)) == TRUE};
}

WindowReport MainWindow::report() const {
  WindowReport report;
  if (!window_) return report;
  GtkWidget* widget = GTK_WIDGET(window_);
  report.exists = true;
  // `report` uses mapped rather than the visible flag, so a window that is shown but not yet on
  // screen reports false. Position and inner size are converted to physical pixels below.
  report.visible = gtk_widget_get_mapped(widget);
  report.focused = gtk_window_is_active(window_);
  report.scale = std::max(gtk_widget_get_scale_factor(widget), 1);
  gtk_window_get_position(window_, &report.x, &report.y);
  gtk_window_get_size(window_, &report.width, &report.height);
  report.x *= report.scale;
  report.y *= report.scale;
  report.width *= report.scale;
  report.height *= report.scale;
  return report;
}

}  // namespace qvn::shell
