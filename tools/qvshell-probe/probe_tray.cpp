// The tray side of the session bus: a fake StatusNotifierWatcher that records which
// items register and when their owners leave, and that may start with no host behind it
// until one registers (sni-watcher, sni-host), a reader of the newest
// item's properties and menu (tray), and a click on one of its menu items (tray-click).
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus_service.hpp"
#include "json_log.hpp"
#include "probe.hpp"

namespace qvn::shell_probe {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// State of the watcher service, reached from the bus callbacks through watcher(); items keep
// registration order, so the last entry is the newest.
struct Watcher {
  std::unique_ptr<JsonLog> log;
  // Set by the on_bus hook before the object is registered, so signals and name watches use the
  // serving connection.
  GDBusConnection* bus = nullptr;
  struct Item {
    std::string owner;
    std::string name;  // "owner/path" or "service/StatusNotifierItem"
  };
  // One entry per registration, so an owner that registers twice appears twice.
  std::vector<Item> items;
  // One name watch per owning connection, however many items it registered; removed when that
  // owner vanishes.
  std::map<std::string, guint> watches;
  // False only under --no-host until a host registers.
  bool host_registered = true;
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

// Broadcast with no destination from the watcher's object, with the item string as the only
// argument.
void emit_watcher_signal(const char* name, const std::string& item) {
  g_dbus_connection_emit_signal(watcher().bus, nullptr, kWatcherPath, kWatcherName, name,
                                g_variant_new("(s)", item.c_str()), nullptr);
}

// When an owner leaves the bus, each of its items is dropped with an Unregistered signal, its
// watch ends and a gone record is logged. Items of other owners keep their order.
void on_owner_vanished(GDBusConnection*, const gchar* owner, gpointer) {
  Watcher& w = watcher();
  const std::string gone = owner;
  std::vector<Watcher::Item> kept;
  for (auto& item : w.items) {
    if (item.owner == gone) {
      emit_watcher_signal("StatusNotifierItemUnregistered", item.name);
    } else {
      kept.push_back(item);
    }
  }
  w.items = std::move(kept);
  if (auto found = w.watches.find(gone); found != w.watches.end()) {
    g_bus_unwatch_name(found->second);
    w.watches.erase(found);
  }
  w.log->write(Json{{"gone", gone}});
}

// Any method other than RegisterStatusNotifierItem is handled as a host registration.
void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer) {
  Watcher& w = watcher();
  const gchar* service = nullptr;
  // Both methods take one string, so it is unpacked before the method is told apart.
  g_variant_get(parameters, "(&s)", &service);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const std::string owner = sender;
    // A service beginning with / is a path on the caller's own connection: sender :1.5 with /item
    // gives :1.5/item, while service a.b gives a.b/StatusNotifierItem.
    const std::string name =
        service[0] == '/' ? owner + service : std::string(service) + "/StatusNotifierItem";
    w.items.push_back({owner, name});
    // Only an owner's first item starts a name watch.
    if (!w.watches.count(owner)) {
      w.watches[owner] =
          g_bus_watch_name_on_connection(w.bus, owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         nullptr, on_owner_vanished, nullptr, nullptr);
    }
    // The log records the service as sent, not the composed name.
    w.log->write(Json{{"registered", clean_text(service)}, {"owner", owner}});
    emit_watcher_signal("StatusNotifierItemRegistered", name);
  } else {
    w.host_registered = true;
    w.log->write(Json{{"host", clean_text(service)}});
    g_dbus_connection_emit_signal(w.bus, nullptr, kWatcherPath, kWatcherName,
                                  "StatusNotifierHostRegistered", nullptr, nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Values are built from current state on each read; any other property, ProtocolVersion in the
// XML, reads as 0.
GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError**, gpointer) {
  const std::string_view name = property;
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : watcher().items) {
      g_variant_builder_add(&builder, "s", item.name.c_str());
    }
    return g_variant_builder_end(&builder);
  }
  if (name == "IsStatusNotifierHostRegistered") {
    return g_variant_new_boolean(watcher().host_registered);
  }
  return g_variant_new_int32(0);
}

int sni_watcher(Args& args) {
  std::string log_path;
  // --no-host is taken first; anything left after --log is a usage error.
  const bool no_host = take_flag(args, "--no-host");
  if (!take_option(args, "--log", log_path) || !args.empty()) {
    return usage_error("qvshell-probe sni-watcher --log FILE [--no-host]");
  }
  watcher().host_registered = !no_host;
  watcher().log = std::make_unique<JsonLog>(log_path);
  if (!watcher().log->ok()) return fail("cannot open " + log_path);
  // Static, because the bus callbacks keep its address while serving; the lambda stores the
  // connection for signals and watches.
  static const BusService service{kWatcherName,
                                  kWatcherPath,
                                  kWatcherXml,
                                  {on_watcher_call, on_watcher_property, nullptr, {}},
                                  [](GDBusConnection* bus) { watcher().bus = bus; }};
  return serve_on_session_bus(service);
}

// A synchronous call; the reply, or null with the error text in `error`.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* parameters,
               const char* reply_type, std::string& error) {
  GError* failure = nullptr;
  // Waits up to 5000 ms, and a non-null reply_type makes GIO reject replies of another type. The
  // caller owns and unrefs a non-null reply.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  if (!reply) {
    // The message is prefixed with the method name, as in "Get: " followed by the bus's text.
    error = std::string(method) + ": " + (failure ? failure->message : "failed");
    if (failure) g_error_free(failure);
  }
  return reply;
}

struct TrayItem {
  std::string bus_name;
  std::string path;
};

// The newest registered item, through the watcher.
bool newest_item(GDBusConnection* bus, TrayItem& item, std::string& error) {
  // Reads RegisteredStatusNotifierItems through the Properties interface and takes its last entry,
  // the most recent registration still present.
  GVariant* reply =
      call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), "(v)", error);
  if (!reply) return false;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  gsize count = 0;
  const gchar** names = g_variant_get_strv(boxed, &count);
  // The string is copied before boxed is released, since the array's strings belong to it.
  std::string newest = count ? names[count - 1] : "";
  g_free(names);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  if (newest.empty()) {
    error = "no tray item is registered";
    return false;
  }
  // Splits at the first slash: ":1.5/item" gives bus name :1.5 and path /item, and a name with no
  // slash gets the default path.
  const auto slash = newest.find('/');
  item.bus_name = newest.substr(0, slash);
  item.path = slash == std::string::npos ? "/StatusNotifierItem" : newest.substr(slash);
  return true;
}

// Accepts a string or an object-path value; a missing key or any other type gives an empty string.
std::string string_property(GVariant* properties, const char* key) {
  const gchar* value = nullptr;
  if (g_variant_lookup(properties, key, "&s", &value)) return clean_text(value);
  if (g_variant_lookup(properties, key, "&o", &value)) return clean_text(value);
  return "";
}

struct MenuEntry {
  gint32 id = 0;
  bool separator = false;
  std::string label;
  // An entry counts as enabled unless its properties say otherwise.
  bool enabled = true;
};

// The top level of the item's dbusmenu.
bool read_menu(GDBusConnection* bus, const TrayItem& item, const std::string& menu_path,
               std::vector<MenuEntry>& entries, std::string& error) {
  // Asks for the layout from the root (id 0) with no property filter; only the root's direct
  // children are read below.
  GVariant* reply =
      call(bus, item.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", error);
  if (!reply) return false;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  // Child 2 of the layout tuple is the children array, each child boxed in a variant.
  GVariant* children = g_variant_get_child_value(layout, 2);
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const gchar* type = nullptr;
    gboolean flag = TRUE;
    // Items with visible=false are skipped; an item without a visible key counts as visible.
    if (g_variant_lookup(properties, "visible", "b", &flag) && !flag) {
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
      continue;
    }
    entry.separator =
        g_variant_lookup(properties, "type", "&s", &type) && std::string_view(type) == "separator";
    const gchar* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = clean_text(label);
    // flag is reused here, and enabled changes only when the key is present.
    if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return true;
}

struct TrayReading {
  TrayItem item;
  std::string id, title, status, icon, menu_path;
  std::vector<MenuEntry> menu;
};

// Finds the newest item, reads its properties in one GetAll, then its menu at the path in Menu; a
// failing step fills error and returns false.
bool read_tray(GDBusConnection* bus, TrayReading& tray, std::string& error) {
  if (!newest_item(bus, tray.item, error)) return false;
  GVariant* reply =
      call(bus, tray.item.bus_name, tray.item.path, "org.freedesktop.DBus.Properties", "GetAll",
           g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})", error);
  if (!reply) return false;
  GVariant* properties = g_variant_get_child_value(reply, 0);
  tray.id = string_property(properties, "Id");
  tray.title = string_property(properties, "Title");
  tray.status = string_property(properties, "Status");
  tray.icon = string_property(properties, "IconName");
  tray.menu_path = string_property(properties, "Menu");
  g_variant_unref(properties);
  g_variant_unref(reply);
  // An item without a Menu path fails the reading, so tray and tray-click both need a menu.
  if (tray.menu_path.empty()) {
    error = "the tray item has no menu";
    return false;
  }
  return read_menu(bus, tray.item, tray.menu_path, tray.menu, error);
}

GDBusConnection* session_bus(std::string& error) {
  GError* failure = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (!bus) {
    error = failure ? failure->message : "no session bus";
    if (failure) g_error_free(failure);
  }
  return bus;
}

// Prints one JSON object with the item's Id, Title, Status and IconName and its visible top-level
// menu, each separator as {"separator":true}.
int tray(Args& args) {
  if (!args.empty()) return usage_error("qvshell-probe tray");
  std::string error;
  GDBusConnection* bus = session_bus(error);
  TrayReading reading;
  if (!bus || !read_tray(bus, reading, error)) return fail(error);
  Json menu = Json::array();
  for (const auto& entry : reading.menu) {
    if (entry.separator) {
      menu.push_back(Json{{"separator", true}});
    } else {
      menu.push_back(Json{{"label", entry.label}, {"enabled", entry.enabled}});
    }
  }
  Json out{{"id", reading.id},
           {"title", reading.title},
           {"status", reading.status},
           {"icon", reading.icon},
           {"menu", menu}};
  auto text = write_json(out);
  if (!text) return fail(text.error().message);
  std::printf("%s\n", text->c_str());
  return 0;
}

// Clicks the first non-separator entry whose label equals LABEL exactly, sending an Event of type
// clicked with an int32 0 payload and timestamp 0.
int tray_click(Args& args) {
  if (args.size() != 1) return usage_error("qvshell-probe tray-click LABEL");
  std::string error;
  GDBusConnection* bus = session_bus(error);
  TrayReading reading;
  if (!bus || !read_tray(bus, reading, error)) return fail(error);
  for (const auto& entry : reading.menu) {
    if (entry.separator || entry.label != args[0]) continue;
    GVariant* reply = call(
        bus, reading.item.bus_name, reading.menu_path, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr, error);
    if (!reply) return fail(error);
    g_variant_unref(reply);
    return 0;
  }
  return fail("no menu item labelled \"" + args[0] + "\"");
}

// A panel coming up behind the watcher: registers a tray host with it.
int sni_host(Args& args) {
  if (args.size() != 1) return usage_error("qvshell-probe sni-host NAME");
  std::string error;
  GDBusConnection* bus = session_bus(error);
  if (!bus) return fail(error);
  // Calls the watcher interface directly, so the fake watcher logs a host record and emits
  // HostRegistered.
  GVariant* reply =
      call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierHost",
           g_variant_new("(s)", args[0].c_str()), nullptr, error);
  if (!reply) return fail(error);
  g_variant_unref(reply);
  return 0;
}

const ProbeVerb watcher_verb(
    "sni-watcher",
    "--log FILE [--no-host] (a tray watcher on the session bus, with no host "
    "until one registers under --no-host; prints ready)",
    sni_watcher);
const ProbeVerb host_verb("sni-host", "NAME (registers a tray host with the watcher)", sni_host);
const ProbeVerb tray_verb("tray", "(the newest tray item's properties and menu as JSON)", tray);
const ProbeVerb click_verb("tray-click", "LABEL (chooses the tray menu item with that label)",
                           tray_click);

}  // namespace
}  // namespace qvn::shell_probe
