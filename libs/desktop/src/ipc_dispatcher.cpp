#include <memory>
#include <stdexcept>
#include <utility>

#include "qvnimbrel/desktop/ipc.hpp"
#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kFrameworkPrefix = "plugin:";

// A blocking job's promise to answer: when the pool drops the job without running it
// (the shell is going away), the last copy of this answers with the runner's failure.
class PendingJob {
 public:
  explicit PendingJob(std::function<void(Reply)> finish) : finish_(std::move(finish)) {}
  PendingJob(const PendingJob&) = delete;
  PendingJob& operator=(const PendingJob&) = delete;
  ~PendingJob() {
    if (finish_) finish_(reply_from_outcome(Error(runner_failure_text("task was cancelled"))));
  }

  void complete(Reply reply) {
    auto finish = std::exchange(finish_, nullptr);
    finish(std::move(reply));
  }

 private:
  std::function<void(Reply)> finish_;
};

// Runs the body (its arguments already checked) and gives its answer.
Reply run_body(const Command& command, const CallContext& context, const Json& args) {
  if (!command.text_body) return reply_from_outcome(command.body(context, args));
  auto text = command.text_body(context, args);
  if (!text.ok()) return reply_from_outcome(Error(text.error().message));
  return Reply{true, std::move(*text)};
}

}  // namespace

void CommandTable::add(Command command) {
  if (is_framework_command(command.name) || find(command.name) != nullptr) {
    // A programming error: the exception ends the shell through the panic hook.
    throw std::logic_error("a page command is registered twice or under a framework name: " +
                           command.name);
  }
  rows_.push_back(std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  names.reserve(rows_.size());
  for (const auto& row : rows_) names.push_back(row.name);
  return names;
}

Runners runtime_runners(Runtime& runtime) {
  Runners runners;
  runners.blocking = [&runtime](std::function<void()> job) {
    runtime.run_blocking(std::move(job));
  };
  runners.task = [&runtime](std::string name, std::function<void()> job) {
    runtime.start_task(std::move(name), [job = std::move(job)](std::stop_token) { job(); });
  };
  runners.to_gui = [&runtime](std::function<void()> job) { runtime.run_on_gui(std::move(job)); };
  return runners;
}

bool is_framework_command(std::string_view name) {
  return name.substr(0, kFrameworkPrefix.size()) == kFrameworkPrefix;
}

std::string refusal_text(std::string_view name) {
  std::string text = "command `";
  text += name;
  text += is_framework_command(name) ? "` not allowed" : "` not found";
  return text;
}

std::string runner_failure_text(std::string_view error) {
  return "the command failed unexpectedly: " + std::string(error);
}

Dispatcher::Dispatcher(CommandTable table, Host& host, Runners runners)
    : table_(std::move(table)), host_(host), runners_(std::move(runners)) {}

bool Dispatcher::handles(std::string_view name) const {
  return !is_framework_command(name) && table_.find(name) != nullptr;
}

bool Dispatcher::dispatch(Call call, Responder responder) {
  if (!handles(call.name)) return false;
  // A copy, so that a call outlives neither the table nor the dispatcher.
  const Command command = *table_.find(call.name);
  CallContext context{host_, std::move(call.calling_window)};
  if (!context.calling_window) {
    context.calling_window = []() -> std::optional<MainWindowState> { return std::nullopt; };
  }

  // The one way out of every call: the answer goes to the GUI thread.
  auto answer = [to_gui = runners_.to_gui, responder = std::move(responder)](Reply reply) {
    to_gui([responder, reply = std::move(reply)]() mutable { responder(std::move(reply)); });
  };

  if (command.runs_on == RunsOn::gui) {
    // Restarting: nothing else happens first; a restart that works never comes back.
    if (auto checked = check_args(command, call.args); !checked.ok()) {
      answer(reply_from_outcome(Error(checked.error().message)));
      return true;
    }
    answer(run_body(command, context, call.args));
    return true;
  }

  // Reads the arguments, then runs the body, on the thread this runs on.
  auto run = [command, context = std::move(context), args = std::move(call.args)]() {
    if (auto checked = check_args(command, args); !checked.ok()) {
      return reply_from_outcome(Error(checked.error().message));
    }
    return run_body(command, context, args);
  };

  if (command.runs_on == RunsOn::task) {
    runners_.task(command.name,
                  [run = std::move(run), answer = std::move(answer)]() { answer(run()); });
    return true;
  }

  auto pending = std::make_shared<PendingJob>(std::move(answer));
  runners_.blocking(
      [run = std::move(run), pending = std::move(pending)]() { pending->complete(run()); });
  return true;
}

}  // namespace qvn::desktop
