// Fatal errors end the whole process. With file logging set up (the panic hook), the
// line "PANIC - the agent is aborting" with the location and the message is written to
// the day's file at once, the queue is flushed (at most 200 ms), the tray icon is taken
// off when this is the GUI thread, the error goes to standard error, and the process
// aborts. An exception that reaches std::terminate takes the same road.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace qvn::desktop {

inline constexpr std::string_view kPanicMessage = "PANIC - the agent is aborting";
inline constexpr std::string_view kNonStringPanic = "<non-string panic payload>";

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// "file:line:column".
std::string format_location(const std::source_location& where);

// Installs the terminate handler around the one installed before it. Called by
// init_logging when it has a log to write to.
void install_panic_hook();
bool panic_hook_installed();

// The tray's removal, run by the panic hook only on the GUI thread. The first store wins.
void remember_tray_remover(void (*remove)());

}  // namespace qvn::desktop
