/*
 * Owns a well-known name on the session bus and serves one object under it, with a main loop that
 * is never quit. The BusService travels to the ownership callbacks as user data, so it must
 * outlive the loop. On connection, on_bus runs first, then the vtable is registered. After that,
 * "ready" is printed once the name is owned, or the process exits with status 1 if it is lost.
 */
#include "bus_service.hpp"

#include <cstdio>
#include <cstdlib>

namespace qvn::shell_probe {
namespace {

void on_bus_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
  const auto& service = *static_cast<const BusService*>(data);
  if (service.on_bus) service.on_bus(bus);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(service.xml, nullptr);
  // Only interfaces[0] of the parsed XML is served; any further interfaces are ignored.
  g_dbus_connection_register_object(bus, service.path, node->interfaces[0], &service.vtable,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  std::fprintf(stderr, "error: cannot own %s\n", static_cast<const BusService*>(data)->name);
  std::exit(1);
}

}  // namespace

int serve_on_session_bus(const BusService& service) {
  g_bus_own_name(G_BUS_TYPE_SESSION, service.name, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                 on_name_acquired, on_name_lost, const_cast<BusService*>(&service), nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

}  // namespace qvn::shell_probe
