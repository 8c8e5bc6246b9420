#include "test_hooks.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <thread>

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

std::map<std::string, TestHookAsyncOp>& ops() {
  static std::map<std::string, TestHookAsyncOp> table;
  return table;
}

std::string text_member(const Json& request, const char* key) {
  const Json* value = json_member(request, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

Result<Json> op_refresh(Shell& shell, const Json& request) {
  const Json* value = json_member(request, "health");
  if (!value || !value->is_number_integer()) return Error("refresh needs a health of 0, 1 or 2");
  auto health = desktop::health_from_number(value->get<std::int64_t>());
  if (!health) return Error("refresh needs a health of 0, 1 or 2");
  shell.host.refresh_tray(*health);
  return Json(nullptr);
}

Result<Json> op_tray(Shell& shell, const Json&) {
  const desktop::TrayView view = shell.tray.view();
  auto state = desktop::tray_state();
  return Json{{"built", shell.tray.built()},
              {"title", view.title},
              {"status", view.status},
              {"toggle_text", view.toggle_text},
              {"toggle_enabled", view.toggle_enabled},
              {"icon", std::string(desktop::tray_icon_name(view.icon))},
              {"in_flight", state ? state->toggle_in_flight.load() : false}};
}

Result<Json> op_window(Shell& shell, const Json&) {
  WindowReport r = shell.window.report();
  return Json{
      {"exists", r.exists}, {"visible", r.visible}, {"focused", r.focused}, {"x", r.x},
      {"y", r.y},           {"width", r.width},     {"height", r.height},   {"scale", r.scale}};
}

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

Result<Json> op_panic(const Json& request) {
  std::string message = text_member(request, "message");
  if (message.empty()) message = "test panic";
  if (text_member(request, "thread") == "worker") {
    desktop::run_blocking([message] { desktop::fatal(message); });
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

std::string answer(const std::string& line) {
  Json reply;
  auto request = read_json(line);
  if (!request || !request->value.is_object()) {
    reply = Json{{"ok", false}, {"error", "a request is one JSON object"}};
  } else {
    const std::string name = text_member(request->value, "op");
    auto found = ops().find(name);
    if (found == ops().end()) {
      reply = Json{{"ok", false}, {"error", "unknown op: " + text::utf8_lossy(name)}};
    } else {
      const Json& body = request->value;
      const TestHookAsyncOp& op = found->second;
      auto answered = std::make_shared<std::promise<Result<Json>>>();
      auto future = answered->get_future();
      gui_post([&] { op(body, [answered](Result<Json> value) { answered->set_value(value); }); });
      auto result = future.get();
      reply = result ? Json{{"ok", true}, {"value", *result}}
                     : Json{{"ok", false}, {"error", text::utf8_lossy(result.error().message)}};
    }
  }
  auto text = write_json(reply);
  return (text ? *text : std::string(R"({"ok":false,"error":"unprintable reply"})")) + "\n";
}

void serve(UniqueFd connection) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(connection.get(), buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string reply = answer(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string_view rest = reply;
      while (!rest.empty()) {
        ssize_t w = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
    }
  }
}

}  // namespace

void register_test_hook_op(std::string name, TestHookOp op) {
  ops()[std::move(name)] = [op = std::move(op)](const Json& request,
                                                std::function<void(Result<Json>)> done) {
    done(op(request));
  };
}

void register_test_hook_async_op(std::string name, TestHookAsyncOp op) {
  ops()[std::move(name)] = std::move(op);
}

void start_test_hooks(Shell& shell) {
  const char* path = std::getenv("QVN_SHELL_TEST_SOCKET");
  if (path == nullptr || *path == '\0') return;
  auto on_shell = [&shell](Result<Json> (*op)(Shell&, const Json&)) -> TestHookOp {
    return [&shell, op](const Json& request) { return op(shell, request); };
  };
  register_test_hook_op("refresh", on_shell(op_refresh));
  register_test_hook_op("tray", on_shell(op_tray));
  register_test_hook_op("window", on_shell(op_window));
  register_test_hook_op("events", on_shell(op_events));
  register_test_hook_op("notify", on_shell(op_notify));
  register_test_hook_op("panic", op_panic);
  register_test_hook_op("restart", on_shell(op_restart));
  register_page_test_hooks(shell);

  sockaddr_un address{};
  if (std::strlen(path) >= sizeof address.sun_path) {
    log::error(kModule, "the test socket path is too long");
    return;
  }
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct stat info {};
  if (::lstat(path, &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path);
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path, 0600) != 0 || ::listen(listener.get(), 8) != 0) {
    log::error(kModule, "cannot listen on the test socket", {{"error", std::strerror(errno)}});
    return;
  }
  std::thread([listener = std::move(listener)]() mutable {
    for (;;) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(serve, UniqueFd(fd)).detach();
    }
  }).detach();
}

}  // namespace qvn::shell
