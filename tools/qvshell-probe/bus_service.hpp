// A fake desktop service on the session bus: one well-known name, one object.
#pragma once

#include <gio/gio.h>

namespace qvn::shell_probe {

struct BusService {
  const char* name;  // the well-known name to own
  const char* path;  // the object's path
  const char* xml;   // introspection data; the object serves its first interface
  GDBusInterfaceVTable vtable;
  void (*on_bus)(GDBusConnection* bus) = nullptr;  // sees the connection before the object
};

// Owns the name, registers the object, prints "ready" once the name is owned and serves
// until the process is killed; exits with status 1 when the name cannot be owned.
int serve_on_session_bus(const BusService& service);

}  // namespace qvn::shell_probe
