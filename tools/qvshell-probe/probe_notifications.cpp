// notifications: a fake notification server on the session bus that records every
// notification, or refuses them all (--refuse), and offers body markup (--markup).
#include <gio/gio.h>

#include <memory>

#include "bus_service.hpp"
#include "json_log.hpp"
#include "probe.hpp"

namespace qvn::shell_probe {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// State shared by the verb, which sets it up, and on_call, which the main loop invokes with no
// user data.
struct Server {
  std::unique_ptr<JsonLog> log;
  bool refuse = false;
  bool markup = false;
  // Id for the next accepted notification, starting at 1; refused calls use none.
  guint32 next_id = 1;
};

Server& server() {
  static Server s;
  return s;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  Server& s = server();
  const std::string_view name = method;
  if (name == "Notify") {
    const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
    // Only the first, fourth and fifth arguments are kept, logged as app, summary and body; null
    // targets skip the other five.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body,
                  nullptr, nullptr, nullptr);
    // Refusal is checked after unpacking, so a refused call logs nothing and takes no id.
    if (s.refuse) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.Notifications.Error.Refused", "refused by the test server");
      return;
    }
    s.log->write(Json{
        {"app", clean_text(app)}, {"summary", clean_text(summary)}, {"body", clean_text(body)}});
    // The first accepted notification is answered with id 1, the next with 2, and so on.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.next_id++));
  } else if (name == "GetCapabilities") {
    const gchar* plain[] = {"body", nullptr};
    const gchar* with_markup[] = {"body", "body-markup", nullptr};
    // --markup adds body-markup to the advertised capabilities; without it only body is offered.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", s.markup ? with_markup : plain));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "qvshell-probe", "Quorvel", "1.0", "1.2"));
  } else {
    // Every other method, CloseNotification included, gets an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

int notifications(Args& args) {
  std::string log_path;
  // --log is required, while --refuse and --markup are optional flags taken below.
  if (!take_option(args, "--log", log_path)) {
    return usage_error("qvshell-probe notifications --log FILE [--refuse] [--markup]");
  }
  server().refuse = take_flag(args, "--refuse");
  server().markup = take_flag(args, "--markup");
  if (!args.empty())
    return usage_error("qvshell-probe notifications --log FILE [--refuse] [--markup]");
  // JsonLog opens the file for appending, so records from earlier runs on the same file remain.
  server().log = std::make_unique<JsonLog>(log_path);
  if (!server().log->ok()) return fail("cannot open " + log_path);
  // Static, so the struct whose address the bus callbacks keep outlives this call's frame.
  static const BusService service{
      kServerName, kServerPath, kServerXml, {on_call, nullptr, nullptr, {}}};
  return serve_on_session_bus(service);
}

const ProbeVerb verb("notifications",
                     "--log FILE [--refuse] [--markup] (a notification server; prints ready)",
                     notifications);

}  // namespace
}  // namespace qvn::shell_probe
