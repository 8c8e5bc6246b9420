/*
 * Reports a fatal error once and then aborts the process. fatal() builds a file:line:column
 * location, runs record_panic only when install_panic_hook has replaced the terminate handler, and
 * writes a "panicked at" report to standard error. on_terminate does the same work for an uncaught
 * exception, taking the text from what() when the exception is a std::exception, and then hands
 * over to the handler it replaced. The panicking flag is shared by both paths, so a second report,
 * from another thread or from inside the first, aborts at once without logging.
 */
#include "qvnimbrel/desktop/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
#include "qvnimbrel/desktop/shell_log.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::logging";

std::atomic<bool> hook_installed{false};
// The first report sets this flag. Any report that starts while it is set aborts straight away, so
// a failure inside record_panic cannot loop back into it.
std::atomic<bool> panicking{false};
std::atomic<void (*)()> tray_remover{nullptr};
std::terminate_handler previous_handler = nullptr;

// Everything the hook does before the previous handler runs.
void record_panic(std::string_view location, std::string_view message) {
  if (log::enabled(log::Level::error, kModule)) {
    std::string line = log::format_line(
        log::Level::error, kModule, kPanicMessage,
        {{"location", text::utf8_lossy(location)}, {"message", text::utf8_lossy(message)}});
    // If the log writer does not take the line now, the same line is written straight to standard
    // output.
    if (!write_log_line_now(line)) write_all(STDOUT_FILENO, line);
  }
  flush_logs(std::chrono::milliseconds(200));
  // The tray remover is run only on the GUI thread; a panic on any other thread leaves the tray as
  // it is.
  if (on_gui_thread()) {
    if (auto remove = tray_remover.load()) remove();
  }
}

void on_terminate() {
  if (panicking.exchange(true)) std::abort();
  std::string message(kNonStringPanic);
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  record_panic("<unknown>", message);
  if (previous_handler) previous_handler();
  std::abort();
}

}  // namespace

std::string format_location(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

void fatal(std::string_view message, std::source_location where) {
  if (panicking.exchange(true)) std::abort();
  const std::string location = format_location(where);
  if (hook_installed.load()) record_panic(location, message);
  std::string report = "panicked at " + location + ":\n" + std::string(message) + "\n";
  write_all(STDERR_FILENO, report);
  std::abort();
}

void install_panic_hook() {
  if (hook_installed.exchange(true)) return;
  previous_handler = std::set_terminate(on_terminate);
}

bool panic_hook_installed() {
  return hook_installed.load();
}

void remember_tray_remover(void (*remove)()) {
  void (*expected)() = nullptr;
  // Only the first remover is kept. The exchange succeeds only while the slot is still null, so
  // later calls do nothing.
  tray_remover.compare_exchange_strong(expected, remove);
}

}  // namespace qvn::desktop
