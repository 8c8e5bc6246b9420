#include "page_hooks.hpp"

#include <chrono>
#include <thread>

#include "gtk_host.hpp"
#include "main_window.hpp"
#include "page_view.hpp"
#include "test_hooks.hpp"

namespace qvn::shell {

namespace {

void op_eval(const Json& request, std::function<void(Result<Json>)> done) {
  const Json* js = json_member(request, "js");
  if (js == nullptr || !js->is_string()) {
    done(Error("eval needs a string js"));
    return;
  }
  GtkWidget* view = MainWindow::instance().page();
  if (view == nullptr) {
    done(Error("there is no page"));
    return;
  }
  when_page_loaded(view, [view, body = js->get<std::string>(), done](bool loaded) {
    if (!loaded) {
      done(Error("the page did not finish loading within 10 s"));
      return;
    }
    run_page_function(view, body, done);
  });
}

Result<Json> op_emit(const Json& request) {
  const Json* name = json_member(request, "name");
  const Json* payload = json_member(request, "payload");
  const Json* target = json_member(request, "target");
  if (name == nullptr || !name->is_string()) return Error("emit needs a string name");
  desktop::EventTarget aimed = desktop::EventTarget::all;
  if (target != nullptr && target->is_string() && target->get<std::string>() == "main") {
    aimed = desktop::EventTarget::main;
  } else if (target != nullptr && !target->is_null()) {
    return Error(R"(emit's target is "main" or null)");
  }
  GtkHost::instance().emit(name->get<std::string>(), payload != nullptr ? *payload : Json(nullptr),
                           aimed);
  return Json(nullptr);
}

desktop::Command sleep_command() {
  return desktop::Command{
      "__sleep",
      {},
      desktop::RunsOn::blocking,
      [](const desktop::CallContext&, const Json& args) -> desktop::CommandOutcome {
        const Json* ms = json_member(args, "ms");
        if (ms == nullptr || !ms->is_number() || ms->get<double>() < 0) {
          return Error("invalid args `ms` for command `__sleep`: expected a number");
        }
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms->get<double>()));
        return Json(nullptr);
      }};
}

}  // namespace

void register_page_test_hooks() {
  register_test_hook_async_op("eval", op_eval);
  register_test_hook_op("emit", op_emit);
  add_page_command(sleep_command());
}

}  // namespace qvn::shell
