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
  // Texts another program wrote that common readers elsewhere take: a lone surrogate escape
  // (JavaScript writes one for a string cut inside an emoji) and bytes that are not UTF-8 in
  // a string read as U+FFFD, and a leading UTF-8 byte-order mark is skipped. Off, each of
  // them is an error.
  bool lenient_text = false;
  // Every copy of a key an object repeats is kept, in its place, as a member of its own (the
  // tree then holds the key more than once, and a lookup by name finds the first copy), and
  // such keys are not listed in `duplicate_keys`. For a text whose every copy must be seen:
  // readers elsewhere differ on which copy they keep. Off, the last copy's value is kept in
  // the place of the first.
  bool keep_repeated_keys = false;
};

struct ParsedJson {
  Json value;
  // JSON pointers ("/a/b") of every object key that appeared more than once in its
  // object. The tree keeps the last value in the position of the first occurrence (unless
  // read with `keep_repeated_keys`, which keeps every copy and lists none here).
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
// invalid UTF-8, a lone surrogate escape (unless `lenient_text`), or nesting past max_depth
// is an error. Numbers keep their kind:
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

// `value` written over `text`, the JSON text it was read from (with the same reader options)
// and then changed in its strings, keys or kinds of values: every string, key, number and
// literal that `value` holds unchanged keeps its bytes in `text` (escapes, white space, a
// byte that is not UTF-8 read as U+FFFD), and what changed is written as write_json writes
// it. An array or object whose members no longer match the text (a duplicate key the tree
// holds once, unless read with `keep_repeated_keys`) is written whole. A number of `value` where
// the text has a number is the number read from it unless its value differs. An error when a
// changed string is not UTF-8. Never throws.
Result<std::string> write_json_over(std::string_view text, const Json& value);

// The shortest round-trip text of a finite double, as write_json prints it.
std::string format_double(double value);

// Lookup helpers for record readers. They never throw.
const Json* json_member(const Json& object, std::string_view key);

}  // namespace qvn
