#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qvnimbrel/desktop/account.hpp"
#include "qvnimbrel/desktop/command_rows.hpp"
#include "qvnimbrel/desktop/ipc.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/removal.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/supervisor.hpp"
#include "qvnimbrel/page_names.hpp"

namespace qvn::desktop {
namespace {

using namespace std::chrono_literals;

class QuietHost final : public Host {
 public:
  void refresh_tray(Health) override {}
  void set_toggle_busy(std::string) override {}
  void show_notification(std::string, std::string) override {}
  void surface_main_window(std::optional<std::string>) override {}
  void emit(std::string, Json, EventTarget) override {}
  std::optional<MainWindowState> main_window_state() override { return std::nullopt; }
  Result<void> open_url(std::string) override { return ok(); }
  void exit_app(int) override {}
  Result<void> restart() override {
    ++restarts;
    return Error("could not start the shell again: No such file or directory (os error 2)");
  }
  std::atomic<int> restarts{0};
};

// Collects the answers of calls; waits for a given number of them.
class Answers {
 public:
  Responder responder() {
    return [this](Reply reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
      changed_.notify_all();
    };
  }
  std::vector<Reply> wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return replies_.size() >= count; });
    return replies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> replies_;
};

// Two bodies that each wait until both have started: they only finish when the
// dispatcher runs calls side by side.
class Rendezvous {
 public:
  bool meet() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, 5s, [&] { return arrived_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

struct TestCommands {
  std::atomic<int> record_runs{0};
  std::atomic<bool> ran_on_calling_thread{false};
  Rendezvous rendezvous;

  CommandTable table() {
    CommandTable table;
    table.add(Command{"record",
                      {{"name", ArgKind::string}, {"monitored", ArgKind::boolean}},
                      RunsOn::blocking,
                      [this](const CallContext&, const Json& args) -> CommandOutcome {
                        ++record_runs;
                        return Json{{"name", args.at("name")}, {"monitored", args.at("monitored")}};
                      }});
    table.add(Command{
        "mode",
        {{"mode", ArgKind::update_mode}, {"channel", ArgKind::string}},
        RunsOn::blocking,
        [](const CallContext&, const Json& args) -> CommandOutcome { return args.at("mode"); }});
    table.add(Command{"meet", {}, RunsOn::blocking, [this](const CallContext&, const Json&) {
                        return CommandOutcome(Json(rendezvous.meet()));
                      }});
    table.add(Command{"in_task",
                      {{"enabled", ArgKind::boolean}},
                      RunsOn::task,
                      [](const CallContext&, const Json& args) -> CommandOutcome {
                        if (args.at("enabled").get<bool>()) return Json(nullptr);
                        return Error("protection did not turn off within 30s");
                      }});
    table.add(Command{"window",
                      {},
                      RunsOn::blocking,
                      [](const CallContext& context, const Json&) -> CommandOutcome {
                        auto window = context.calling_window();
                        if (!window) return Json(nullptr);
                        return Json{{"label", window->label}, {"visible", window->visible}};
                      }});
    table.add(Command{"broken_text", {}, RunsOn::blocking, [](const CallContext&, const Json&) {
                        return CommandOutcome(Json{{"text", std::string("ok\xff\xfe!")}});
                      }});
    table.add(Command{"broken_error", {}, RunsOn::task, [](const CallContext&, const Json&) {
                        return CommandOutcome(Error(std::string("bad \xc3 byte")));
                      }});
    table.add(Command{"written",
                      {{"enabled", ArgKind::boolean}},
                      RunsOn::blocking,
                      {},
                      [](const CallContext&, const Json& args) -> Result<std::string> {
                        if (args.at("enabled").get<bool>()) return std::string(R"({"a":[1]})");
                        return Error(std::string("not \xff now"));
                      }});
    add_bridge_commands(table);
    return table;
  }
};

TEST(IpcTable, NamesAreComparedByteForByteAndFrameworkNamesAreRefused) {
  QuietHost host;
  TestCommands commands;
  SystemClock clock;
  Runtime runtime(clock);
  Dispatcher dispatcher(commands.table(), host, runtime_runners(runtime));
  EXPECT_TRUE(dispatcher.handles("record"));
  EXPECT_TRUE(dispatcher.handles("relaunch"));
  for (std::string_view name : {"Record", "record ", " record", "recor", "", "plugin:event|listen",
                                "plugin:updater|check"}) {
    EXPECT_FALSE(dispatcher.handles(name)) << name;
    Answers answers;
    EXPECT_FALSE(dispatcher.dispatch(Call{std::string(name)}, answers.responder())) << name;
    EXPECT_TRUE(answers.wait_for(1, 0ms).empty());
  }
  EXPECT_EQ(refusal_text("State"), "command `State` not found");
  EXPECT_EQ(refusal_text("state "), "command `state ` not found");
  EXPECT_EQ(refusal_text("plugin:window|set_size"), "command `plugin:window|set_size` not allowed");
  EXPECT_EQ(commands.record_runs, 0);
}

TEST(IpcTable, RegisteringANameTwiceOrAFrameworkNameIsAProgrammingError) {
  CommandTable table;
  table.add(Command{"one", {}, RunsOn::blocking, {}});
  EXPECT_THROW(table.add(Command{"one", {}, RunsOn::task, {}}), std::logic_error);
  EXPECT_THROW(table.add(Command{"plugin:x|y", {}, RunsOn::task, {}}), std::logic_error);
  EXPECT_EQ(table.names(), std::vector<std::string>{"one"});
}

// The page calls commands by the names of its ipc-names.json, which the C++ side reads as
// qvn::page: a row the list lacks cannot be called from the page, and a name without a row
// is a call that answers "not found".
TEST(IpcTable, TheStandardTableHasARowForEachOfThePagesCommandNames) {
  SystemClock clock;
  Runtime runtime(clock);
  ProtectionSwitch protection(runtime);
  Supervisor supervisor(protection, runtime.clock());
  Removal removal(RemovalContext::current(runtime));
  const AccountSettings account = builtin_account_settings();
  std::vector<std::string> rows =
      standard_command_table({runtime, protection, supervisor, removal, account}).names();
  std::vector<std::string> listed(page::all_commands.begin(), page::all_commands.end());
  std::sort(rows.begin(), rows.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(rows, listed);
}

TEST(IpcArguments, TheFirstBadArgumentIsTheAnswerAndTheBodyDoesNotRun) {
  struct Case {
    std::string command;
    Json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"record", Json{{"name", "ChatGPT"}, {"monitored", "yes"}},
       "invalid args `monitored` for command `record`: expected a boolean, found a string"},
      // `monitored` is not read once `name` failed.
      {"record", Json{{"monitored", "yes"}},
       "invalid args `name` for command `record`: missing required key name"},
      {"record", Json::object(),
       "invalid args `name` for command `record`: missing required key name"},
      {"record", Json{{"name", nullptr}, {"monitored", true}},
       "invalid args `name` for command `record`: expected a string, found null"},
      {"record", Json{{"name", 5}, {"monitored", true}},
       "invalid args `name` for command `record`: expected a string, found a number"},
      {"record", Json{{"name", "x"}, {"monitored", Json::array()}},
       "invalid args `monitored` for command `record`: expected a boolean, found an array"},
      {"record", Json{{"name", "x"}, {"monitored", Json::object()}},
       "invalid args `monitored` for command `record`: expected a boolean, found an object"},
      {"record", Json{{"name", "x"}, {"monitored", 1.5}},
       "invalid args `monitored` for command `record`: expected a boolean, found a number"},
      {"mode", Json{{"mode", "Off"}, {"channel", "stable"}},
       R"(invalid args `mode` for command `mode`: expected one of "automatic", "notify", "off", found another string)"},
      {"mode", Json{{"mode", false}, {"channel", "stable"}},
       R"(invalid args `mode` for command `mode`: expected one of "automatic", "notify", "off", found a boolean)"},
      {"mode", Json{{"mode", "notify"}},
       "invalid args `channel` for command `mode`: missing required key channel"},
      {"in_task", Json{{"enabled", nullptr}},
       "invalid args `enabled` for command `in_task`: expected a boolean, found null"},
  };
  QuietHost host;
  TestCommands commands;
  SystemClock clock;
  Runtime runtime(clock);
  Dispatcher dispatcher(commands.table(), host, runtime_runners(runtime));
  for (const auto& c : cases) {
    Answers answers;
    ASSERT_TRUE(dispatcher.dispatch(Call{c.command, c.args}, answers.responder()));
    auto replies = answers.wait_for(1);
    ASSERT_EQ(replies.size(), 1u) << c.command;
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].text, c.answer);
  }
  EXPECT_EQ(commands.record_runs, 0);
}

TEST(IpcArguments, GoodArgumentsReachTheBodyAndUndeclaredKeysAreIgnored) {
  QuietHost host;
  TestCommands commands;
  SystemClock clock;
  Runtime runtime(clock);
  Dispatcher dispatcher(commands.table(), host, runtime_runners(runtime));
  struct Case {
    std::string command;
    Json args;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"record",
       Json{{"monitored", false}, {"extra", nullptr}, {"name", "Claude"}},
       {true, R"({"name":"Claude","monitored":false})"}},
      {"mode", Json{{"mode", "automatic"}, {"channel", ""}}, {true, R"("automatic")"}},
      {"mode", Json{{"mode", "off"}, {"channel", "beta"}}, {true, R"("off")"}},
      {"in_task", Json{{"enabled", true}}, {true, "null"}},
      {"in_task", Json{{"enabled", false}}, {false, "protection did not turn off within 30s"}},
  };
  for (const auto& c : cases) {
    Answers answers;
    ASSERT_TRUE(dispatcher.dispatch(Call{c.command, c.args}, answers.responder()));
    auto replies = answers.wait_for(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].ok, c.reply.ok) << c.command;
    EXPECT_EQ(replies[0].text, c.reply.text);
  }
}

TEST(IpcDispatch, EveryKindOfRowAnswersExactlyOnceOnTheGuiSide) {
  QuietHost host;
  TestCommands commands;
  std::atomic<int> handed_to_gui{0};
  SystemClock clock;
  Runtime runtime(clock);
  Runners runners = runtime_runners(runtime);
  runners.to_gui = [&](std::function<void()> job) {
    ++handed_to_gui;
    job();
  };
  Dispatcher dispatcher(commands.table(), host, runners);
  const std::vector<std::pair<std::string, Json>> calls = {
      {"record", Json{{"name", "a"}, {"monitored", true}}},
      {"record", Json{{"name", 1}}},
      {"in_task", Json{{"enabled", true}}},
      {"in_task", Json{{"enabled", false}}},
      {"relaunch", Json::object()},
  };
  Answers answers;
  for (const auto& [name, args] : calls) {
    ASSERT_TRUE(dispatcher.dispatch(Call{name, args}, answers.responder()));
  }
  EXPECT_EQ(answers.wait_for(calls.size()).size(), calls.size());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answers.wait_for(calls.size()).size(), calls.size());
  EXPECT_EQ(handed_to_gui, static_cast<int>(calls.size()));
}

TEST(IpcDispatch, AFailedRelaunchAnswersItsErrorAtOnce) {
  QuietHost host;
  TestCommands commands;
  SystemClock clock;
  Runtime runtime(clock);
  Dispatcher dispatcher(commands.table(), host, runtime_runners(runtime));
  Answers answers;
  ASSERT_TRUE(dispatcher.dispatch(Call{"relaunch", Json::object()}, answers.responder()));
  // Headless, the GUI hand-over runs inline: the answer is there when dispatch returns.
  auto replies = answers.wait_for(1, 0ms);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].text,
            "could not start the shell again: No such file or directory (os error 2)");
  EXPECT_EQ(host.restarts, 1);
}

TEST(IpcDispatch, AJobThePoolCannotRunAnswersWithTheRunnersFailure) {
  QuietHost host;
  TestCommands commands;
  SystemClock clock;
  Runtime runtime(clock);
  Runners runners = runtime_runners(runtime);
  runners.blocking = [](std::function<void()> job) {
    // A pool that is shutting down drops the job without running it.
    (void)job;
  };
  Dispatcher dispatcher(commands.table(), host, runners);
  Answers answers;
  ASSERT_TRUE(dispatcher.dispatch(Call{"record", Json{{"name", "a"}, {"monitored", true}}},
                                  answers.responder()));
  auto replies = answers.wait_for(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].text.rfind("the command failed unexpectedly: ", 0), 0u) << replies[0].text;
  EXPECT_EQ(commands.record_runs, 0);
}

TEST(IpcDispatch, TwoCallsOfOneCommandRunSideBySide) {
  QuietHost host;
  TestCommands commands;
  SystemClock clock;
  Runtime runtime(clock);
  Dispatcher dispatcher(commands.table(), host, runtime_runners(runtime));
  Answers answers;
  ASSERT_TRUE(dispatcher.dispatch(Call{"meet"}, answers.responder()));
  ASSERT_TRUE(dispatcher.dispatch(Call{"meet"}, answers.responder()));
  auto replies = answers.wait_for(2);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "true");
  }
}

TEST(IpcDispatch, TheCallingWindowIsAskedByTheBody) {
  QuietHost host;
  TestCommands commands;
  SystemClock clock;
  Runtime runtime(clock);
  Dispatcher dispatcher(commands.table(), host, runtime_runners(runtime));
  Answers answers;
  Call with_window{"window"};
  with_window.calling_window = [] { return std::optional<MainWindowState>({"main", true, false}); };
  ASSERT_TRUE(dispatcher.dispatch(std::move(with_window), answers.responder()));
  ASSERT_TRUE(dispatcher.dispatch(Call{"window"}, answers.responder()));
  auto replies = answers.wait_for(2);
  ASSERT_EQ(replies.size(), 2u);
  std::vector<std::string> texts{replies[0].text, replies[1].text};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"null", R"({"label":"main","visible":false})"}));
}

TEST(IpcReplies, InvalidUtf8IsReplacedRatherThanLeftUnanswered) {
  QuietHost host;
  TestCommands commands;
  SystemClock clock;
  Runtime runtime(clock);
  Dispatcher dispatcher(commands.table(), host, runtime_runners(runtime));
  Answers answers;
  ASSERT_TRUE(dispatcher.dispatch(Call{"broken_text"}, answers.responder()));
  auto replies = answers.wait_for(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].ok);
  EXPECT_EQ(replies[0].text, "{\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\"}");

  Answers errors;
  ASSERT_TRUE(dispatcher.dispatch(Call{"broken_error"}, errors.responder()));
  replies = errors.wait_for(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].text, "bad \xEF\xBF\xBD byte");
}

// A body that writes its own text: the text is the value as given, its error the
// rejection (made valid UTF-8), and the arguments are still checked before it runs.
TEST(IpcDispatch, AWrittenReplyIsPassedOnAsWritten) {
  QuietHost host;
  TestCommands commands;
  SystemClock clock;
  Runtime runtime(clock);
  Dispatcher dispatcher(commands.table(), host, runtime_runners(runtime));
  const std::pair<Json, Reply> cases[] = {
      {Json{{"enabled", true}}, {true, R"({"a":[1]})"}},
      {Json{{"enabled", false}}, {false, "not \xef\xbf\xbd now"}},
      {Json::object(), {false, ""}},
  };
  for (const auto& [args, expected] : cases) {
    Answers answers;
    ASSERT_TRUE(dispatcher.dispatch(Call{"written", args}, answers.responder()));
    auto replies = answers.wait_for(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].ok, expected.ok) << args.dump();
    if (expected.ok || args.contains("enabled")) {
      EXPECT_EQ(replies[0].text, expected.text) << args.dump();
    } else {
      EXPECT_NE(replies[0].text.find("invalid args `enabled` for command `written`"),
                std::string::npos);
    }
  }
}

TEST(IpcReplies, TheEnvelopeCarriesTheValueOrThePlainText) {
  EXPECT_EQ(reply_envelope(Reply{true, R"({"a":[1,null]})"}),
            R"({"ok":true,"value":{"a":[1,null]}})");
  EXPECT_EQ(reply_envelope(Reply{true, "null"}), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(Reply{false, "command `nope` not found"}),
            R"({"ok":false,"error":"command `nope` not found"})");
  EXPECT_EQ(reply_envelope(Reply{false, "line\n\"quoted\""}),
            R"({"ok":false,"error":"line\n\"quoted\""})");
  EXPECT_EQ(runner_failure_text("task was cancelled"),
            "the command failed unexpectedly: task was cancelled");
}

TEST(IpcTasks, TheProbeCanWaitForTheTasksACommandStarted) {
  std::atomic<bool> release{false};
  SystemClock clock;
  Runtime runtime(clock);
  runtime.start_task("test-task", [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(runtime.wait_for_tasks(20ms));
  release = true;
  EXPECT_TRUE(runtime.wait_for_tasks(10s));
}

}  // namespace
}  // namespace qvn::desktop
