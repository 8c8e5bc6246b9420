// invoke and script: the page's commands through the real dispatcher, without a display.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include "headless_host.hpp"
#include "probe.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "script_session.hpp"

namespace qvn::shell_probe {

namespace {

using desktop::MainWindowState;
// How long invoke_verb lets tasks the command started keep running after the reply is printed;
// finish follows either way.
constexpr std::chrono::seconds kBackgroundWait{10};

using WindowQuery = std::function<std::optional<MainWindowState>()>;

// The calling window a call pretends to come from: "other" (not the main window),
// "main" (focused and visible) or "main-hidden" (not visible).
std::optional<WindowQuery> calling_window_named(std::string_view name) {
  std::optional<MainWindowState> state;
  if (name == "other") {
    state = MainWindowState{"other", false, false};
  } else if (name == "main") {
    state = MainWindowState{"main", true, true};
  } else if (name == "main-hidden") {
    state = MainWindowState{"main", false, false};
  } else {
    return std::nullopt;
  }
  // The state is captured by value, so every query returns the same fixed MainWindowState; unknown
  // names give nullopt, which callers turn into a usage error.
  return WindowQuery([state] { return state; });
}

// The text and a line feed on standard output, byte for byte.
void write_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void init_probe_logging() {
  log::init("info", stderr);
}

// Ends the probe without running static destructors: pool threads and tasks a command
// started may still be running.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A function-local static, so ScriptStep objects in other files can register into it during static
// initialization whatever the file order.
std::map<std::string, ScriptStepHandler>& step_registry() {
  static std::map<std::string, ScriptStepHandler> steps;
  return steps;
}

// A step without a string window member is treated as coming from "other".
std::string window_of(const Json& step) {
  const Json* window = json_member(step, "window");
  return window != nullptr && window->is_string() ? window->get<std::string>() : "other";
}

int invoke_step(ScriptSession& session, const Json& step, std::size_t seq) {
  const Json* name = json_member(step, "invoke");
  const Json* args = json_member(step, "args");
  auto window = calling_window_named(window_of(step));
  if (name == nullptr || !name->is_string() || (args != nullptr && !args->is_object()) || !window) {
    return usage_error("line " + std::to_string(seq) +
                       R"(: {"invoke":NAME,"args":{...},"window":"other|main|main-hidden"})");
  }
  const std::string command = name->get<std::string>();
  // begin_work counts the call when the step is read, and done() releases it after the reply line
  // is printed, so wait_idle waits for every reply still outstanding.
  auto answer = [&session, command, seq, done = session.begin_work()](desktop::Reply reply) {
    // The value is spliced in as the dispatcher wrote it, so its bytes stay exact.
    std::string head = write_json(Json{{"reply", text::utf8_lossy(command)}, {"seq", seq}}).value();
    // The serialized head ends in }, which is removed so the ok or error member can be appended
    // before a new closing brace.
    head.pop_back();
    if (reply.ok) {
      // On success reply.text is spliced in as raw JSON; on failure it is quoted as a JSON string.
      session.print_raw(head + R"(,"ok":)" + reply.text + "}");
    } else {
      session.print_raw(head + R"(,"error":)" + write_json(Json(reply.text)).value() + "}");
    }
    done();
  };
  desktop::Call call{command, args != nullptr ? *args : Json::object(), *window};
  if (!session.dispatcher().dispatch(std::move(call), answer)) {
    // A refused dispatch is answered through the same lambda, so it still prints one line and
    // balances its begin_work.
    answer(desktop::Reply{false, desktop::refusal_text(command)});
  }
  return 0;
}

int sleep_step(ScriptSession&, const Json& step, std::size_t seq) {
  const Json* seconds = json_member(step, "sleep");
  // Negative and non-numeric values are rejected; fractions are kept, so 0.25 sleeps a quarter of
  // a second.
  if (seconds == nullptr || !seconds->is_number() || seconds->get<double>() < 0) {
    return usage_error("line " + std::to_string(seq) + R"(: {"sleep":SECONDS})");
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds->get<double>()));
  return 0;
}

// Blocks reading of further input until every unit counted by begin_work has been released.
int wait_step(ScriptSession& session, const Json&, std::size_t) {
  session.wait_idle();
  return 0;
}

const ScriptStep kInvokeStep("invoke", invoke_step);
const ScriptStep kSleepStep("sleep", sleep_step);
const ScriptStep kWaitStep("wait", wait_step);

int invoke_verb(Args& args) {
  std::string window_name = "other";
  // The window stays "other" when --window is absent.
  take_option(args, "--window", window_name);
  auto window = calling_window_named(window_name);
  if (!window) return usage_error("--window takes other, main or main-hidden");
  if (args.empty() || args.size() > 2) {
    return usage_error("invoke [--window other|main|main-hidden] COMMAND [JSON-ARGS]");
  }
  Json call_args = Json::object();
  if (args.size() == 2) {
    auto parsed = read_json(args[1]);
    if (!parsed.ok() || !parsed->value.is_object()) {
      return usage_error("JSON-ARGS must be one JSON object");
    }
    call_args = std::move(parsed->value);
  }
  // Logging and the host's UI lines go to stderr, leaving stdout for the reply text alone.
  init_probe_logging();

  HeadlessHost host(stderr, probe_argv());
  ProbeParts parts;
  desktop::Dispatcher dispatcher(desktop::standard_command_table(parts.commands()), host,
                                 desktop::runtime_runners(parts.runtime));
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<desktop::Reply> reply;
  // The responder may run on another thread; the mutex and condition variable hand the reply back
  // to this one.
  auto responder = [&](desktop::Reply value) {
    std::lock_guard lock(mutex);
    reply = std::move(value);
    answered.notify_all();
  };
  if (!dispatcher.dispatch(desktop::Call{args[0], std::move(call_args), *window}, responder)) {
    write_line(desktop::refusal_text(args[0]));
    // Status 3 marks a refused command, apart from 1 for a failed reply and 2 for usage.
    finish(3);
  }
  {
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return reply.has_value(); });
  }
  write_line(reply->text);
  std::fflush(stdout);
  // Work the command started in the background (a check after connecting) may still run.
  parts.runtime.wait_for_tasks(kBackgroundWait);
  finish(reply->ok ? 0 : 1);
}

int script_verb(Args& args) {
  if (!args.empty()) return usage_error("script (steps on standard input, one JSON object a line)");
  init_probe_logging();
  HeadlessHost host(stdout, probe_argv());
  ProbeParts parts;
  desktop::Dispatcher dispatcher(desktop::standard_command_table(parts.commands()), host,
                                 desktop::runtime_runners(parts.runtime));
  ScriptSession session(parts, host, dispatcher);
  std::string line;
  std::size_t seq = 0;
  while (std::getline(std::cin, line)) {
    ++seq;
    // Blank lines are skipped but still counted, so seq matches the input line number in messages.
    if (text::trim(line).empty()) continue;
    auto parsed = read_json(line);
    if (!parsed.ok() || !parsed->value.is_object() || parsed->value.empty()) {
      finish(usage_error("line " + std::to_string(seq) + ": one JSON object a line"));
    }
    const Json& step = parsed->value;
    // The step kind is the object's first key as the Json iterates it; the handler reads the
    // remaining members itself.
    auto handler = step_registry().find(step.begin().key());
    if (handler == step_registry().end()) {
      finish(usage_error("line " + std::to_string(seq) + ": unknown step " + step.begin().key()));
    }
    // Any nonzero status from a step ends the whole script at once with that status.
    if (int status = handler->second(session, step, seq); status != 0) finish(status);
  }
  // End of input waits for outstanding replies first, so every reply is printed before finish ends
  // the process.
  session.wait_idle();
  // Background loops a step started end through the runtime's stop token; agents they
  // started are not waited for.
  parts.runtime.request_stop();
  finish(0);
}

const ProbeVerb kInvoke("invoke", "[--window other|main|main-hidden] COMMAND [JSON-ARGS]",
                        invoke_verb);
const ProbeVerb kScript("script", "(steps on standard input, one JSON object a line)", script_verb);

}  // namespace

// tray_toggle_ reaches parts.tray_state.toggle_in_flight through the lambda, so parts must outlive
// the session.
ScriptSession::ScriptSession(ProbeParts& parts, desktop::Host& host,
                             desktop::Dispatcher& dispatcher)
    : parts_(parts),
      host_(host),
      dispatcher_(dispatcher),
      tray_toggle_(parts.protection, parts.runtime.clock(),
                   [&parts] { return &parts.tray_state.toggle_in_flight; }) {}

void ScriptSession::print(const Json& line) {
  // with_valid_utf8 replaces bad text before serializing; if writing still fails, one fixed line
  // is printed instead.
  auto text = write_json(desktop::with_valid_utf8(line));
  print_raw(text.ok() ? text.value() : R"({"unprintable":true})");
}

void ScriptSession::print_raw(const std::string& line) {
  // One call per line, so lines of different threads never mix.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Each call adds one outstanding unit and returns its release, which must run exactly once for
// wait_idle to see the count reach zero.
std::function<void()> ScriptSession::begin_work() {
  {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }
  return [this] {
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) idle_.notify_all();
  };
}

void ScriptSession::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return outstanding_ == 0; });
}

// Registering a key a second time replaces the earlier handler.
ScriptStep::ScriptStep(std::string key, ScriptStepHandler handler) {
  step_registry()[std::move(key)] = std::move(handler);
}

}  // namespace qvn::shell_probe
