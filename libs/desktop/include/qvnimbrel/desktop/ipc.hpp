// The page's command table and its dispatcher: the one way the window's front end reaches
// the shell's logic. A call is a command name and a JSON object of arguments; it gets
// exactly one answer, a JSON value or a plain rejection text. The GTK shell feeds it the
// page's calls; qvshell-probe feeds it from the command line, so every command can be
// driven without a display.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::desktop {

// The JSON kinds a command argument can be declared with.
enum class ArgKind {
  boolean,
  string,
  update_mode,  // exactly "automatic", "notify" or "off"
};

struct ArgSpec {
  std::string name;
  ArgKind kind;
};

// Where a command's body runs.
enum class RunsOn {
  blocking,  // one job on the shell's blocking pool
  task,      // a task thread of its own; the body moves its long waits to other threads
  gui,       // at once, on the thread that delivered the call (restarting the shell)
};

// What a body gets besides its arguments.
struct CallContext {
  Host& host;
  // Asks the window the call came from for its label, focus and visibility; none when it
  // cannot be asked. May wait for the GUI thread, so bodies call it off that thread.
  std::function<std::optional<MainWindowState>()> calling_window;
  // When the call reached the dispatcher: calls arrive there in the order they were made,
  // while their bodies may start in another order.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
};

// A body's outcome: the result as JSON (records with their keys in order, no result as
// null), or the rejection text as the error's message, passed to the page unchanged.
using CommandOutcome = Result<Json>;

// `args` is the call's arguments object; every declared argument is present in it with
// its declared kind when the body runs. Bodies may throw only to end the shell: nothing
// here catches.
using CommandBody = std::function<CommandOutcome(const CallContext& context, const Json& args)>;

// A body that writes its value itself: the compact JSON text of the value (valid UTF-8),
// exactly as the answer of a CommandBody with that value would carry it, or the rejection
// text as the error's message. For a large reply that is mostly the same from call to call.
using CommandTextBody =
    std::function<Result<std::string>(const CallContext& context, const Json& args)>;

// One row of the table.
struct Command {
  std::string name;
  std::vector<ArgSpec> args;  // read in this order
  RunsOn runs_on = RunsOn::blocking;
  CommandBody body;
  CommandTextBody text_body = {};  // when set, runs instead of `body`
};

class CommandTable {
 public:
  // Adds a row. A name already in the table, or one beginning with "plugin:", is a
  // programming error and ends the program.
  void add(Command command);
  // The row whose name equals `name` byte for byte; none otherwise.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<Command> rows_;
};

struct AccountSettings;
class ProtectionSwitch;
class Removal;
class Supervisor;

// The parts of the running shell that the page's commands reach. The table's rows keep
// these references, so the parts outlive the table.
struct CommandParts {
  // Its stop token ends a protection change when the shell ends; tasks a body starts
  // (the update check after connecting) are its.
  Runtime& runtime;
  ProtectionSwitch& protection;
  Supervisor& supervisor;
  Removal& removal;
  const AccountSettings& account;
};

// The table of the page's commands as built into this program: each owner's rows, for
// the bodies this build has, over the given parts.
CommandTable standard_command_table(const CommandParts& parts);

// One answer. On success `text` is the compact JSON of the value; otherwise it is the
// rejection text. Both are valid UTF-8.
struct Reply {
  bool ok = false;
  std::string text;
};

// Receives the one answer of a call, on the GUI thread (inline where there is none).
using Responder = std::function<void(Reply)>;

struct Call {
  std::string name;
  Json args = Json::object();  // always an object
  // The window the call came from (see CallContext); empty: there is none to ask.
  std::function<std::optional<MainWindowState>()> calling_window = {};
};

// How the dispatcher starts work.
struct Runners {
  // Posts one job on the blocking pool. A job the pool drops without running answers its
  // call with the runner's failure text.
  std::function<void(std::function<void()>)> blocking;
  // Runs a job on a task thread of its own.
  std::function<void(std::string name, std::function<void()>)> task;
  // Hands a job to the GUI thread.
  std::function<void(std::function<void()>)> to_gui;
};

// The runtime's blocking pool, task runner and GUI hand-over.
Runners runtime_runners(Runtime& runtime);

class Dispatcher {
 public:
  Dispatcher(CommandTable table, Host& host, Runners runners);

  // True for exactly the table's names, compared byte for byte; never for "plugin:…".
  bool handles(std::string_view name) const;

  // Hands a handled call to its command and returns true at once; `responder` is called
  // later, exactly once, except when the command restarts the shell. Arguments are read
  // on the command's thread before its body, in the declared order, and the first bad
  // one is the answer. False when the name is not handled: nothing ran, the responder is
  // dropped, and refusal_text(name) is the answer to give.
  bool dispatch(Call call, Responder responder);

  const CommandTable& table() const { return table_; }

 private:
  CommandTable table_;
  Host& host_;
  Runners runners_;
};

// "command `{name}` not allowed" for a framework name ("plugin:…"), else
// "command `{name}` not found".
std::string refusal_text(std::string_view name);
bool is_framework_command(std::string_view name);

// The argument readers. Each yields the value of `arg` in `args`, or the invalid-argument
// text naming the argument and the command when the key is missing, null or of another
// kind: "invalid args `{arg}` for command `{command}`: {reason}".
Result<bool> read_bool_arg(std::string_view command, std::string_view arg, const Json& args);
Result<std::string> read_string_arg(std::string_view command, std::string_view arg,
                                    const Json& args);
Result<std::string> read_update_mode_arg(std::string_view command, std::string_view arg,
                                         const Json& args);
// Checks the declared arguments in order; the first failure's text.
Result<void> check_args(const Command& command, const Json& args);

// "the command failed unexpectedly: {error}"
std::string runner_failure_text(std::string_view error);

// The answer for an outcome. A value that cannot be written as JSON (invalid UTF-8 in a
// text) is written again with every invalid sequence replaced by U+FFFD.
Reply reply_from_outcome(const CommandOutcome& outcome);

// The same value with every invalid UTF-8 sequence of its texts and keys replaced by U+FFFD.
Json with_valid_utf8(const Json& value);

// The text the page receives: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string reply_envelope(const Reply& reply);

}  // namespace qvn::desktop
