/*
 * Registers the test-hook ops that act on the page, plus one extra page command. Each op checks
 * its JSON request and answers a `Result` either directly (`add`) or later through `done`
 * (`add_async`). The ops capture `shell` by reference, so it must outlive `ops`. Page ops find the
 * web view through `shell.window.page()` and fail with "there is no page" until the window has
 * first been surfaced.
 */
#include "page_hooks.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <thread>

#include "page_view.hpp"
#include "shell_run.hpp"
#include "test_hooks.hpp"

namespace qvn::shell {

namespace {

void op_eval(Shell& shell, const Json& request, std::function<void(Result<Json>)> done) {
  const Json* js = json_member(request, "js");
  if (js == nullptr || !js->is_string()) {
    done(Error("eval needs a string js"));
    return;
  }
  GtkWidget* view = shell.window.page();
  if (view == nullptr) {
    done(Error("there is no page"));
    return;
  }
  // The body is copied into the callback, because `request` may be gone by the time the page
  // finishes loading.
  when_page_loaded(view, [view, body = js->get<std::string>(), done](bool loaded) {
    if (!loaded) {
      done(Error("the page did not finish loading within 10 s"));
      return;
    }
    run_page_function(view, body, done);
  });
}

Result<Json> op_emit(Shell& shell, const Json& request) {
  const Json* name = json_member(request, "name");
  const Json* payload = json_member(request, "payload");
  const Json* target = json_member(request, "target");
  if (name == nullptr || !name->is_string()) return Error("emit needs a string name");
  // A missing or null target means every window, "main" means the main window, and anything else
  // is refused. A missing payload is sent as null.
  desktop::EventTarget aimed = desktop::EventTarget::all;
  if (target != nullptr && target->is_string() && target->get<std::string>() == "main") {
    aimed = desktop::EventTarget::main;
  } else if (target != nullptr && !target->is_null()) {
    return Error(R"(emit's target is "main" or null)");
  }
  shell.host.emit(name->get<std::string>(), payload != nullptr ? *payload : Json(nullptr), aimed);
  return Json(nullptr);
}

// A pointer event on the page's own window at page coordinates, delivered as GTK delivers
// the display's: the page sees it as the user's.
void send_pointer(GtkWidget* view, GdkEventType type, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(view);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  GdkEvent* event = gdk_event_new(type);
  if (type == GDK_MOTION_NOTIFY) {
    // The event gets its own reference to the window, because `gdk_event_free` releases it.
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    // A release carries the button-1 mask, since that button was down until then.
    if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
  }
  // Without a device, GTK would not route the event as pointer input.
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// click {"x","y"}: a left click at that point of the page, in CSS pixels.
Result<Json> op_click(Shell& shell, const Json& request) {
  const Json* x = json_member(request, "x");
  const Json* y = json_member(request, "y");
  if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) {
    return Error("click needs numbers x and y");
  }
  GtkWidget* view = shell.window.page();
  // The view has no GDK window until it is realized, and then there is nowhere to send events.
  if (view == nullptr || gtk_widget_get_window(view) == nullptr) return Error("there is no page");
  const double px = x->get<double>();
  const double py = y->get<double>();
  // The pointer moves to the point before pressing, as a real click would.
  send_pointer(view, GDK_MOTION_NOTIFY, px, py);
  send_pointer(view, GDK_BUTTON_PRESS, px, py);
  send_pointer(view, GDK_BUTTON_RELEASE, px, py);
  return Json(nullptr);
}

// clipboard {"set": TEXT} puts TEXT on the clipboard as another program would;
// clipboard {} answers the clipboard's text, or null when it holds none.
void op_clipboard(const Json& request, std::function<void(Result<Json>)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (const Json* text = json_member(request, "set")) {
    if (!text->is_string()) {
      done(Error("clipboard's set is a string"));
      return;
    }
    const std::string value = text->get<std::string>();
    // Setting is synchronous, so `done` is answered at once.
    gtk_clipboard_set_text(clipboard, value.c_str(), static_cast<gint>(value.size()));
    done(Json(nullptr));
    return;
  }
  using Done = std::function<void(Result<Json>)>;
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        // The heap copy of `done` is owned here and freed after the single answer.
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        (*answer)(text != nullptr ? Json(std::string(text)) : Json(nullptr));
      },
      new Done(std::move(done)));
}

desktop::Command sleep_command() {
  return desktop::Command{
      "__sleep",
      {},
      desktop::RunsOn::blocking,
      [](const desktop::CallContext&, const Json& args) -> desktop::CommandOutcome {
        const Json* ms = json_member(args, "ms");
        // Fractional values are allowed; for example, 2.5 sleeps 2.5 ms. Negative values and
        // non-numbers are refused.
        if (ms == nullptr || !ms->is_number() || ms->get<double>() < 0) {
          return Error("invalid args `ms` for command `__sleep`: expected a number");
        }
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms->get<double>()));
        return Json(nullptr);
      }};
}

}  // namespace

void register_page_test_hooks(Shell& shell, TestHookOps& ops) {
  ops.add_async("eval", [&shell](const Json& request, auto done) {
    op_eval(shell, request, std::move(done));
  });
  ops.add("emit", [&shell](const Json& request) { return op_emit(shell, request); });
  ops.add("click", [&shell](const Json& request) { return op_click(shell, request); });
  ops.add_async("clipboard", op_clipboard);
  // The command reaches the dispatcher only if it is added before the dispatcher's first use,
  // because `PageLinks::dispatcher` reads the extra commands just once.
  shell.page.add_command(sleep_command());
}

}  // namespace qvn::shell
