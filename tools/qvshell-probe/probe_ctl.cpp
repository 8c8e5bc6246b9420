// ctl OP [JSON]: one request to the test twin's hooks ($QVN_SHELL_TEST_SOCKET); prints the
// reply's value, or the error with status 1.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn::shell_probe {
namespace {

// Builds {"op":OP} plus every member of the optional JSON object, sends it as one
// newline-terminated line over the Unix socket, reads up to the first newline and prints the
// reply's value member. Extras are copied after op, so an "op" member in the JSON replaces the OP
// argument.
int ctl(Args& args) {
  if (args.empty() || args.size() > 2) return usage_error("qvshell-probe ctl OP [JSON-OBJECT]");
  const char* path = std::getenv("QVN_SHELL_TEST_SOCKET");
  if (path == nullptr || *path == '\0') return fail("QVN_SHELL_TEST_SOCKET is not set");
  Json request = Json::object();
  request["op"] = args[0];
  if (args.size() == 2) {
    auto extra = read_json(args[1]);
    if (!extra || !extra->value.is_object()) return usage_error("JSON must be an object");
    for (auto& [key, value] : extra->value.items()) request[key] = value;
  }
  auto line = write_json(request);
  if (!line) return fail(line.error().message);

  sockaddr_un address{};
  // sun_path needs room for the terminating zero, hence >=; the strcpy below relies on this check.
  if (std::strlen(path) >= sizeof address.sun_path) return fail("socket path too long");
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(std::string("cannot connect to the test socket: ") + std::strerror(errno));
  }
  const std::string out = *line + "\n";
  if (::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return fail("cannot send the request");
  }
  std::string reply;
  char buf[4096];
  // Reads until a newline has arrived; any bytes after the first newline are read but never
  // parsed.
  while (reply.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return fail("the shell closed the connection without a reply");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = read_json(reply.substr(0, reply.find('\n')));
  if (!parsed || !parsed->value.is_object()) return fail("unreadable reply: " + reply);
  const Json& value = parsed->value;
  const Json* ok = json_member(value, "ok");
  // Anything but a boolean true in ok counts as failure; the error member is reported only when it
  // is a string.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    const Json* error = json_member(value, "error");
    return fail(error && error->is_string() ? error->get<std::string>() : "request failed");
  }
  const Json* result = json_member(value, "value");
  // A reply without a value member prints null.
  auto text = write_json(result ? *result : Json(nullptr));
  std::printf("%s\n", text ? text->c_str() : "null");
  return 0;
}

const ProbeVerb verb("ctl", "OP [JSON-OBJECT] (a request to the test shell's hooks)", ctl);

}  // namespace
}  // namespace qvn::shell_probe
