/*
 * Lets an outside test driver steer the shell over a Unix socket. start_test_hooks fills one
 * TestHookOps table with this file's ops and the page's, binds the socket and starts a runtime
 * task that accepts connections. Each connection gets a task of its own, serve, which cuts the
 * incoming bytes into lines and hands each to answer. answer looks the op up, posts it to the GUI
 * thread and blocks that connection's task until the op's done callback fills a promise, then
 * returns one reply line.
 */
#include "test_hooks.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <stop_token>

#include "gui_thread.hpp"
#include "page_hooks.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/desktop/fatal.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/tray_model.hpp"
#include "shell_run.hpp"

namespace qvn::shell {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::test_hooks";

// A missing key and a non-string value both give an empty string, so callers treat an absent field
// and a wrongly typed one alike.
std::string text_member(const Json& request, const char* key) {
  const Json* value = json_member(request, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

Result<Json> op_refresh(Shell& shell, const Json& request) {
  const Json* value = json_member(request, "health");
  // Only integers pass this check; health_from_number then rejects integers it has no health for,
  // so 7 gets the same error as a missing field.
  if (!value || !value->is_number_integer()) return Error("refresh needs a health of 0, 1 or 2");
  auto health = desktop::health_from_number(value->get<std::int64_t>());
  if (!health) return Error("refresh needs a health of 0, 1 or 2");
  shell.host.refresh_tray(*health);
  return Json(nullptr);
}

Result<Json> op_tray(Shell& shell, const Json&) {
  const desktop::TrayView view = shell.tray.view();
  return Json{{"built", shell.tray.built()},
              {"title", view.title},
              {"status", view.status},
              {"toggle_text", view.toggle_text},
              {"toggle_enabled", view.toggle_enabled},
              {"icon", std::string(desktop::tray_icon_name(view.icon))},
              {"in_flight", shell.tray_state.toggle_in_flight.load()}};
}

Result<Json> op_window(Shell& shell, const Json&) {
  WindowReport r = shell.window.report();
  return Json{
      {"exists", r.exists}, {"visible", r.visible}, {"focused", r.focused}, {"x", r.x},
      {"y", r.y},           {"width", r.width},     {"height", r.height},   {"scale", r.scale}};
}

// Lists the host's recorded events as name and payload pairs; the host keeps them only when
// ShellOptions::record_events is set.
Result<Json> op_events(Shell& shell, const Json&) {
  Json list = Json::array();
  for (const auto& [name, payload] : shell.host.recorded_events()) {
    list.push_back(Json{{"name", name}, {"payload", payload}});
  }
  return list;
}

Result<Json> op_notify(Shell& shell, const Json& request) {
  shell.host.show_notification(text_member(request, "title"), text_member(request, "body"));
  return Json(nullptr);
}

// Runs desktop::fatal either here on the GUI thread, where this function does not come back, or,
// for thread "worker", on a blocking-pool task, where the op answers null at once and the fatal
// call runs separately.
Result<Json> op_panic(Shell& shell, const Json& request) {
  std::string message = text_member(request, "message");
  if (message.empty()) message = "test panic";
  if (text_member(request, "thread") == "worker") {
    shell.runtime.run_blocking([message] { desktop::fatal(message); });
    return Json(nullptr);
  }
  desktop::fatal(message);
}

// Returns only when the new shell could not be started.
Result<Json> op_restart(Shell& shell, const Json&) {
  auto restarted = shell.host.restart();
  if (restarted.ok()) return Json(nullptr);
  return restarted.error();
}

// Every path returns exactly one line ending in a newline: bad JSON, a non-object and an unknown
// op each become an ok:false reply, and the connection stays open.
std::string answer(const TestHookOps& ops, const std::string& line) {
  Json reply;
  auto request = read_json(line);
  if (!request || !request->value.is_object()) {
    reply = Json{{"ok", false}, {"error", "a request is one JSON object"}};
  } else {
    const std::string name = text_member(request->value, "op");
    const TestHookAsyncOp* found = ops.find(name);
    if (found == nullptr) {
      reply = Json{{"ok", false}, {"error", "unknown op: " + text::utf8_lossy(name)}};
    } else {
      const Json& body = request->value;
      const TestHookAsyncOp& op = *found;
      // The promise is shared because done may be called from any thread after the op itself has
      // returned.
      auto answered = std::make_shared<std::promise<Result<Json>>>();
      auto future = answered->get_future();
      // The task waits on future.get() below until done has run, so a connection handles one
      // request at a time.
      gui_post([&] { op(body, [answered](Result<Json> value) { answered->set_value(value); }); });
      auto result = future.get();
      reply = result ? Json{{"ok", true}, {"value", *result}}
                     : Json{{"ok", false}, {"error", text::utf8_lossy(result.error().message)}};
    }
  }
  auto text = write_json(reply);
  // A reply that cannot be written as JSON becomes this fixed error line, so the client still gets
  // one line per request.
  return (text ? *text : std::string(R"({"ok":false,"error":"unprintable reply"})")) + "\n";
}

// Shuts `fd` down when `stop` is requested: a blocked accept or read then returns.
std::stop_callback<std::function<void()>> shut_down_on_stop(std::stop_token stop, int fd) {
  // shutdown, not close: the descriptor stays owned by its UniqueFd, and the blocked call just
  // returns.
  return std::stop_callback<std::function<void()>>(std::move(stop),
                                                   [fd] { ::shutdown(fd, SHUT_RDWR); });
}

void serve(const TestHookOps& ops, const UniqueFd& connection, std::stop_token stop) {
  auto shut = shut_down_on_stop(stop, connection.get());
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(connection.get(), buf, sizeof buf);
    // The peer closing (0), a read error or the stop ends the connection.
    if (n <= 0 || stop.stop_requested()) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    // One read may hold several requests or part of one. With "a\nb" pending, "a" is answered and
    // "b" waits for its newline.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string reply = answer(ops, pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string_view rest = reply;
      while (!rest.empty()) {
        // send may write only part of the reply, hence the loop. MSG_NOSIGNAL keeps a closed peer
        // from raising SIGPIPE; a failed send ends the connection.
        ssize_t w = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
    }
  }
}

// Accepts connections until the runtime's stop; each is served by a task of its own.
void listen_for_requests(desktop::Runtime& runtime, const std::shared_ptr<const TestHookOps>& ops,
                         const UniqueFd& listener, std::stop_token stop) {
  auto shut = shut_down_on_stop(stop, listener.get());
  for (;;) {
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The stop is checked after accept, because the shutdown from the stop callback makes accept
    // return. Other failed accepts are retried.
    if (stop.stop_requested()) return;
    if (!accepted.valid()) continue;
    runtime.start_task("test-hook-conn", [ops, connection = std::make_shared<UniqueFd>(
                                                   std::move(accepted))](std::stop_token served) {
      serve(*ops, *connection, std::move(served));
    });
  }
}

}  // namespace

void TestHookOps::add(std::string name, TestHookOp op) {
  // Wraps a plain op so that it calls done at once, on the GUI thread, with its result. A name
  // added twice keeps the later op.
  ops_[std::move(name)] = [op = std::move(op)](const Json& request,
                                               std::function<void(Result<Json>)> done) {
    done(op(request));
  };
}

void TestHookOps::add_async(std::string name, TestHookAsyncOp op) {
  ops_[std::move(name)] = std::move(op);
}

const TestHookAsyncOp* TestHookOps::find(const std::string& name) const {
  auto found = ops_.find(name);
  return found == ops_.end() ? nullptr : &found->second;
}

void start_test_hooks(Shell& shell) {
  const char* path = std::getenv("QVN_SHELL_TEST_SOCKET");
  if (path == nullptr || *path == '\0') return;
  // Turns each function that takes the Shell into a TestHookOp bound to it. The Shell lives until
  // the process ends.
  auto on_shell = [&shell](Result<Json> (*op)(Shell&, const Json&)) -> TestHookOp {
    return [&shell, op](const Json& request) { return op(shell, request); };
  };
  auto ops = std::make_shared<TestHookOps>();
  ops->add("refresh", on_shell(op_refresh));
  ops->add("tray", on_shell(op_tray));
  ops->add("window", on_shell(op_window));
  ops->add("events", on_shell(op_events));
  ops->add("notify", on_shell(op_notify));
  ops->add("panic", on_shell(op_panic));
  ops->add("restart", on_shell(op_restart));
  register_page_test_hooks(shell, *ops);

  sockaddr_un address{};
  // sun_path must also hold the terminating NUL, so a path whose length equals its size is
  // rejected.
  if (std::strlen(path) >= sizeof address.sun_path) {
    log::error(kModule, "the test socket path is too long");
    return;
  }
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct stat info {};
  // A socket left at the path by an earlier run is removed so that bind can succeed; any other
  // kind of file there is kept, and bind then fails.
  if (::lstat(path, &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path);
  // chmod 0600 leaves only the owning user able to connect. Any failure logs errno and leaves the
  // hooks off while the shell runs on.
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path, 0600) != 0 || ::listen(listener.get(), 8) != 0) {
    log::error(kModule, "cannot listen on the test socket", {{"error", std::strerror(errno)}});
    return;
  }
  desktop::Runtime& runtime = shell.runtime;
  // From here the table is held through a const pointer, so the listener and the connections only
  // read it.
  runtime.start_task("test-hooks", [&runtime, ops = std::shared_ptr<const TestHookOps>(ops),
                                    listener = std::make_shared<UniqueFd>(std::move(listener))](
                                       std::stop_token stop) {
    listen_for_requests(runtime, ops, *listener, std::move(stop));
  });
}

}  // namespace qvn::shell
