// Preloaded into the shell by its start test: every g_bus_get made by a library other than
// GIO itself answers 1.5 s late. The tray library's own lookup of the session bus then
// completes after its watch of the tray watcher's name has answered, the order a loaded
// machine produces now and then.
#include <dlfcn.h>
#include <gio/gio.h>

namespace {

struct Late {
  GAsyncReadyCallback callback = nullptr;
  gpointer user_data = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

gboolean deliver(gpointer data) {
  auto* late = static_cast<Late*>(data);
  late->callback(late->source, late->result, late->user_data);
  g_object_unref(late->result);
  delete late;
  return G_SOURCE_REMOVE;
}

void hold(GObject* source, GAsyncResult* result, gpointer data) {
  auto* late = static_cast<Late*>(data);
  late->source = source;
  late->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(1500, deliver, late);
}

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
  static const auto real = reinterpret_cast<BusGet>(::dlsym(RTLD_NEXT, "g_bus_get"));
  real(bus_type, cancellable, hold, new Late{callback, user_data});
}
