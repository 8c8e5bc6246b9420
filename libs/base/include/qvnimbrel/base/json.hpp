// The project's JSON: nlohmann's ordered tree behind a strict reader and an exact writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvnimbrel/base/result.hpp"

namespace qvn {

using Json = nlohmann::ordered_json;

struct JsonReadOptions {
  // Arrays and objects nested deeper than this are refused (the outermost counts as 1).
  std::size_t max_depth = 127;
  // Value strings whose token is at least this long are decoded apart from the parser, which
  // reads a string a character at a time and would hold it three times over while reading it;
  // the tree is the same. 0 reads every text in one parse.
  std::size_t long_string_bytes = 1024;
};

struct ParsedJson {
  Json value;
  // JSON pointers ("/a/b") of every object key that appeared more than once in its
  // object. The tree keeps the last value in the position of the first occurrence.
  std::vector<std::string> duplicate_keys;

  bool is_duplicate(std::string_view pointer) const;
};

// Why a text is not JSON, and where the reader stopped: the first byte it could not take,
// as a 1-based line and the column of that byte on it. `message` is the full text (it may
// name the position in the parser's own words); `reason` is the same without the position.
struct JsonError : Error {
  std::string reason;
  std::size_t line = 1;
  std::size_t column = 0;

  JsonError() = default;
  JsonError(std::string full, std::string why, std::size_t at_line, std::size_t at_column)
      : Error(std::move(full)), reason(std::move(why)), line(at_line), column(at_column) {}
};

// Strict reader: exactly one JSON value, optionally surrounded by JSON white space
// (space, tab, line feed, carriage return). A byte-order mark, a raw NUL byte anywhere,
// invalid UTF-8, or nesting past max_depth is an error. Numbers keep their kind:
// unsigned (u64), integer (negative i64) and float (anything with a fraction or exponent,
// or out of 64-bit range) stay apart. A number beyond the range of a double (JSON sets no
// limit) reads as the largest double of its sign. Never throws.
Result<ParsedJson, JsonError> read_json(std::string_view text, const JsonReadOptions& options = {});

// Exact writers. Strings are escaped minimally: \" \\ \b \f \n \r \t, other control
// characters as \u00xx (lower-case hex), everything else raw UTF-8. Floats are written
// in the shortest form that reads back to the same double ("1.0", "0.1", "1e20",
// "1.5e-7"). A string holding invalid UTF-8 is an error. Never throws.
Result<std::string> write_json(const Json& value);         // compact
Result<std::string> write_json_pretty(const Json& value);  // two-space indent, ": "

// Appends `valid_utf8` escaped as write_json escapes a string, without the quotes. The text
// must be valid UTF-8 (it is not checked here).
void append_json_escaped(std::string& out, std::string_view valid_utf8);

// The shortest round-trip text of a finite double, as write_json prints it.
std::string format_double(double value);

// Lookup helpers for record readers. They never throw.
const Json* json_member(const Json& object, std::string_view key);

}  // namespace qvn
