// A start-up race in the tray library, closed from the program.
//
// When an AppIndicator is made, the library starts two things at once: a watch of the tray
// watcher's bus name, and its own lookup of the session bus. When the watcher's name shows
// up, it asks for a proxy of the watcher on the connection that lookup stored. On a loaded
// machine the watch can answer first: the library then passes a null connection, GIO
// refuses the call with a critical, no proxy is ever made and the item is never registered
// with the tray (it stays off the desktop until the watcher itself restarts).
//
// This definition stands in for GIO's: the library's call binds to the program's symbol
// before the one in libgio. A null connection is replaced by the session bus, which is the
// connection the library's own lookup returns (one shared connection per process); every
// other call goes to GIO unchanged. With the proxy made, the library registers the item as
// soon as its own lookup completes, whichever of the two answered first.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

using ProxyNew = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                          const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);

ProxyNew gio_proxy_new() {
  static const ProxyNew real = [] {
    auto found = reinterpret_cast<ProxyNew>(::dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
    if (found == nullptr) {
      std::fputs("qvnimbrel-shell: g_dbus_proxy_new is missing from GIO\n", stderr);
      std::abort();
    }
    return found;
  }();
  return real;
}

}  // namespace

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags,
                                 GDBusInterfaceInfo* info, const gchar* name,
                                 const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback,
                                 gpointer user_data) {
  GDBusConnection* session = nullptr;
  if (connection == nullptr) {
    session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection = session;
  }
  gio_proxy_new()(connection, flags, info, name, object_path, interface_name, cancellable, callback,
                  user_data);
  // The proxy keeps its own reference to the connection.
  if (session != nullptr) g_object_unref(session);
}
