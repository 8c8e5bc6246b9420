// Structured logging: time, level, module path, message and named fields on one line.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qvn::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Field {
  std::string_view key;
  std::string value;
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  template <class N, class = std::enable_if_t<std::is_arithmetic_v<N>>>
  Field(std::string_view k, N n) : key(k), value(to_text(n)) {}

 private:
  template <class N>
  static std::string to_text(N n) {
    if constexpr (std::is_same_v<N, bool>)
      return n ? "true" : "false";
    else
      return std::to_string(n);
  }
};

// The environment variable that holds the filter directives, e.g. "info,qvnimbrel=debug".
inline constexpr const char* kFilterVariable = "QVNIMBREL_LOG";

// How a directive list that holds some invalid items is taken.
enum class FilterParse {
  skip_invalid,  // the valid items hold; the list fails only when none is valid
  whole_list,    // one invalid item fails the whole list
};

// Installs the process logger. The filter comes from kFilterVariable when it is set and
// parses as `parse` says, else from `fallback_filter`. Lines go to `sink` (stdout by
// default); colour unless NO_COLOR is set to a non-empty value or the sink is not a
// terminal.
void init(std::string_view fallback_filter, std::FILE* sink = stdout,
          FilterParse parse = FilterParse::skip_invalid);
// Parses a comma-separated directive list and puts it in force; false (the filter in force
// kept) when the list fails as `parse` says.
bool set_filter(std::string_view directives, FilterParse parse = FilterParse::skip_invalid);
// The directive list in force, as it was last set ("error" before any).
std::string filter();
bool enabled(Level level, std::string_view module);

// Receives every finished line (with its final line feed, never coloured) in place of
// the FILE sink. Called under the logger's write lock, so lines arrive in order; it must
// not log itself. An empty function restores the FILE sink.
using LineSink = std::function<void(std::string_view line)>;
void set_line_sink(LineSink sink);

// One line in the logger's form, ending with a line feed: UTC time with microseconds,
// level, module, message, then the fields as name=value.
std::string format_line(Level level, std::string_view module, std::string_view message,
                        std::initializer_list<Field> fields = {}, bool colour = false);
void write(Level level, std::string_view module, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void debug(std::string_view m, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::debug, m)) write(Level::debug, m, msg, f);
}
inline void info(std::string_view m, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::info, m)) write(Level::info, m, msg, f);
}
inline void warn(std::string_view m, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::warn, m)) write(Level::warn, m, msg, f);
}
inline void error(std::string_view m, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::error, m)) write(Level::error, m, msg, f);
}

}  // namespace qvn::log
