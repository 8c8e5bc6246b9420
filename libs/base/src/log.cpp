/*
 * A process-wide logger: a filter of module directives decides per module and level whether a line
 * is wanted, and write formats a timestamped line and hands it to a replaceable line sink or
 * writes it to a FILE. All settings live in one function-static State. Its shared lock guards the
 * directives, sink and colour, while write_lock orders the writing itself and the line sink. init
 * takes the filter from the environment variable, falling back to the given filter and then
 * "error", and decides on colour. write does not consult the filter itself; enabled answers that.
 */
#include "qvnimbrel/base/log.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qvnimbrel/base/text.hpp"

namespace qvn::log {
namespace {

struct Directive {
  std::string module;  // empty: every module
  Level level;
};

struct State {
  std::shared_mutex lock;
  // Until a filter is set, every module logs at error level.
  std::vector<Directive> directives{{"", Level::error}};
  std::string directives_text = "error";
  std::FILE* sink = stdout;
  LineSink line_sink;
  bool colour = false;
  std::mutex write_lock;
};

State& state() {
  static State s;
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string l = text::ascii_lower(s);
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

// One item of a directive list: a level, a module path (everything from trace), or
// "module=level".
std::optional<Directive> parse_directive(std::string_view item) {
  auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(item)) return Directive{"", *level};
    // A bare word that is not a level must be a module path of letters, digits, underscores and
    // colons, for example net::http, which then logs everything.
    for (char c : item) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) {
        return std::nullopt;
      }
    }
    return Directive{std::string(item), Level::trace};
  }
  std::string_view module = text::trim(item.substr(0, eq));
  auto level = parse_level(text::trim(item.substr(eq + 1)));
  if (module.empty() || !level) return std::nullopt;
  return Directive{std::string(module), *level};
}

std::optional<std::vector<Directive>> parse_directives(std::string_view list, FilterParse parse) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The <= reads the item after the last comma, or the whole list when there is no comma; empty
  // items such as the gap in "info,,net=debug" are skipped.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = text::trim(list.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    if (auto directive = parse_directive(item)) {
      out.push_back(std::move(*directive));
    } else if (parse == FilterParse::whole_list) {
      return std::nullopt;
    }
  }
  // A list with no usable item fails, so set_filter keeps the filter already in force.
  if (out.empty()) return std::nullopt;
  return out;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
    default:
      return "  OFF";
  }
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

bool set_filter(std::string_view list, FilterParse parse) {
  auto parsed = parse_directives(list, parse);
  if (!parsed) return false;
  State& s = state();
  std::unique_lock guard(s.lock);
  s.directives = std::move(*parsed);
  // The text is kept as given, including any items that were dropped.
  s.directives_text = std::string(list);
  return true;
}

std::string filter() {
  State& s = state();
  std::shared_lock guard(s.lock);
  return s.directives_text;
}

void init(std::string_view fallback_filter, std::FILE* sink, FilterParse parse) {
  const char* value = std::getenv(kFilterVariable);
  // Order: the environment variable, then the fallback, then "error" as the last resort.
  if (value == nullptr || !set_filter(value, parse)) {
    if (!set_filter(fallback_filter)) set_filter("error");
  }
  State& s = state();
  std::unique_lock guard(s.lock);
  s.sink = sink;
  const char* no_colour = std::getenv("NO_COLOR");
  bool colour_off = no_colour != nullptr && *no_colour != '\0';
  // Colour only when NO_COLOR is unset or empty and the sink is a terminal.
  s.colour = !colour_off && sink != nullptr && ::isatty(::fileno(sink)) == 1;
}

bool enabled(Level level, std::string_view module) {
  State& s = state();
  std::shared_lock guard(s.lock);
  const Directive* best = nullptr;
  for (const auto& d : s.directives) {
    // A plain string prefix: "net" matches net::http and also network; the empty module matches
    // every module.
    if (module.substr(0, d.module.size()) != d.module) continue;
    // The longest matching module wins, and the >= lets a later directive of equal length override
    // an earlier one.
    if (best == nullptr || d.module.size() >= best->module.size()) best = &d;
  }
  if (best == nullptr) return false;
  // A chosen off directive silences the module at every level.
  return level >= best->level && best->level != Level::off;
}

void set_line_sink(LineSink sink) {
  State& s = state();
  std::lock_guard guard(s.write_lock);
  s.line_sink = std::move(sink);
}

std::string format_line(Level level, std::string_view module, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // Only the fraction of the current second, printed as six digits after the seconds.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(micros.count()));
  std::string line = stamp;
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += module;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    // Values that are empty or hold a space, quote, equals sign or control byte are quoted and
    // escaped, keeping key=value pairs readable.
    if (needs_quotes(f.value))
      append_quoted(line, f.value);
    else
      line += f.value;
  }
  line += '\n';
  return line;
}

void write(Level level, std::string_view module, std::string_view message,
           std::initializer_list<Field> fields) {
  State& s = state();
  std::FILE* sink;
  bool colour;
  {
    // Sink and colour are copied and the shared lock released, so a filter change does not wait
    // behind slow output.
    std::shared_lock guard(s.lock);
    sink = s.sink;
    colour = s.colour;
  }
  // Held while formatting and writing, so lines from different threads never interleave; a line
  // sink always receives text without colour codes.
  std::lock_guard guard(s.write_lock);
  if (s.line_sink) {
    s.line_sink(format_line(level, module, message, fields, false));
    return;
  }
  if (sink == nullptr) return;
  std::string line = format_line(level, module, message, fields, colour);
  std::fwrite(line.data(), 1, line.size(), sink);
  std::fflush(sink);
}

}  // namespace qvn::log
