/*
 * Implements a display-less Host that turns each call into one JSON object, written as one line to
 * the stream given at construction. Every text field passes through clean, a lossy UTF-8
 * conversion, so bad bytes from the shell's logic cannot stop a line from serializing. print holds
 * the mutex across the write and the flush, so lines from different threads do not interleave.
 * exit_app and restart flush and then end the process with _Exit, which skips static destructors.
 */
#include "headless_host.hpp"

#include <cstdlib>
#include <filesystem>

#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/desktop/restart.hpp"
#include "qvnimbrel/update/install.hpp"

namespace qvn::shell_probe {

namespace {

std::string clean(std::string_view text) {
  return text::utf8_lossy(text);
}

}  // namespace

HeadlessHost::HeadlessHost(std::FILE* out, std::vector<std::string> argv)
    : out_(out), argv_(std::move(argv)) {}

void HeadlessHost::print(const Json& line) {
  auto text = write_json(line);
  std::lock_guard lock(mutex_);
  if (text.ok()) {
    std::fprintf(out_, "%s\n", text->c_str());
  } else {
    // A line that fails to serialize still produces exactly one line of output for the call.
    std::fprintf(out_, "{\"ui\":\"unprintable\"}\n");
  }
  std::fflush(out_);
}

void HeadlessHost::refresh_tray(desktop::Health health) {
  print(Json{{"ui", "tray"}, {"health", static_cast<int>(health)}});
}

void HeadlessHost::set_toggle_busy(std::string text) {
  print(Json{{"ui", "toggle"}, {"text", clean(text)}, {"enabled", false}});
}

void HeadlessHost::show_notification(std::string title, std::string body) {
  print(Json{{"ui", "notify"}, {"title", clean(title)}, {"body", clean(body)}});
}

void HeadlessHost::surface_main_window(std::optional<std::string> section) {
  Json line{{"ui", "surface"}, {"section", nullptr}};
  if (section) line["section"] = clean(*section);
  print(line);
}

void HeadlessHost::emit(std::string event, Json payload, desktop::EventTarget target) {
  print(Json{{"ui", "event"}, {"name", clean(event)}, {"payload", std::move(payload)}});
}

std::optional<desktop::MainWindowState> HeadlessHost::main_window_state() {
  return std::nullopt;
}

Result<void> HeadlessHost::open_url(std::string url) {
  print(Json{{"ui", "open_url"}, {"url", clean(url)}});
  return ok();
}

void HeadlessHost::exit_app(int code) {
  print(Json{{"ui", "exit"}, {"code", code}});
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

Result<void> HeadlessHost::restart() {
  // What the shell would start: the AppImage or this executable, with the arguments.
  const auto exe = own_executable();
  // Drops argv[0]; an empty argv yields the empty range end..end instead of begin()+1 past the
  // end.
  const std::vector<std::string> arguments(argv_.empty() ? argv_.end() : argv_.begin() + 1,
                                           argv_.end());
  const std::vector<std::string> command =
      desktop::restart_argv(current_environment(), exe ? exe->string() : "", arguments);
  Json argv = Json::array();
  for (const auto& arg : command) argv.push_back(clean(arg));
  print(Json{{"ui", "restart"}, {"argv", argv}});
  // An AppImage that an update replaced is started for real; a probe never starts itself.
  if (update::installable_appimage().ok()) {
    DetachedSpec spec;
    spec.process.argv = command;
    spec.process.env = current_environment();
    if (auto started = spawn_detached(spec); !started.ok()) return started.error();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace qvn::shell_probe
