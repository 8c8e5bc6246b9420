// Strict JSON reader on nlohmann's SAX interface. Objects are built with a hash set of
// their keys so that a hostile object with many keys costs linear time.
//
// JSON's grammar puts no limit on a number's range, but nlohmann stops the whole parse at a
// number beyond a double ("1e400"). Such a document is read a second time with every such
// number written over by a finite one of the same length (so that positions in any later
// error stay right), and the builder stores the largest double of the number's sign there.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json_strings.hpp"
#include "qvnimbrel/base/json.hpp"

namespace qvn {
namespace {

struct Frame {
  Json* value;
  std::unordered_map<std::string, std::size_t> keys;  // objects only: key -> position
  std::size_t next_index = 0;                         // arrays only
  std::string key;                                    // objects: the key whose value comes next
};

std::string escape_pointer_token(const std::string& token) {
  std::string out;
  for (char c : token) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// A number beyond a double's range: which number of the document it is (counting every
// number in reading order) and its sign.
struct HugeNumber {
  std::size_t ordinal;
  bool negative;
};

// Whether `token` is a whole JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// from_chars says "out of range" both for a number too large and one too small for a
// double; only the large ones stop nlohmann (a tiny one reads as zero). `token` is a
// well-formed JSON number.
bool beyond_double(std::string_view token) {
  double value = 0;
  auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  if (result.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: the number is large when its first significant digit stands
  // left of the decimal point once the exponent is applied.
  std::size_t i = token.front() == '-' ? 1 : 0;
  long long order = 0;  // the decimal position of the first significant digit
  bool significant = false;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    if (token[i] != '0') significant = true;
    if (significant) ++order;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
      if (token[i] != '0') significant = true;
      if (!significant) --order;
    }
  }
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = token[i] == '-';
    if (token[i] == '-' || token[i] == '+') ++i;
    for (; i < token.size(); ++i) {
      exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  return significant && order + exponent > 0;
}

// Writes every well-formed number outside strings that a double cannot hold over with
// "0.000..." of the same length, and lists them.
std::string tame_huge_numbers(std::string_view text, std::vector<HugeNumber>& huge) {
  std::string out(text);
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() &&
           ((text[i] >= '0' && text[i] <= '9') || text[i] == '-' || text[i] == '+' ||
            text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
      ++i;
    }
    std::string_view token = text.substr(start, i - start);
    if (is_json_number(token) && beyond_double(token)) {
      huge.push_back(HugeNumber{ordinal, token.front() == '-'});
      // The shortest number that overflows ("1e309") has five characters, room for "0.000".
      out.replace(start, token.size(), "0." + std::string(token.size() - 2, '0'));
    }
    ++ordinal;
  }
  return out;
}

class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(std::size_t max_depth, bool keep_repeated_keys, const std::vector<HugeNumber>& huge)
      : max_depth_(max_depth), keep_repeated_keys_(keep_repeated_keys), huge_(huge) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(number_integer_t v) { return place_number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return place_number(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return place_number(Json(v)); }
  bool string(string_t& v) { return place(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    Json* slot = place_container(Json::object());
    if (slot == nullptr) return false;
    stack_.push_back(Frame{slot, {}, 0, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& frame = stack_.back();
    frame.key = k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    Json* slot = place_container(Json::array());
    if (slot == nullptr) return false;
    stack_.push_back(Frame{slot, {}, 0, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    auto bracket = what.find("] ");
    if (what.starts_with("[json.exception") && bracket != std::string::npos) {
      what = what.substr(bracket + 2);
    }
    error_ = what;
    error_position_ = position;
    saw_huge_number_ = ex.id == 406;  // "number overflow parsing"
    return false;
  }

  bool saw_huge_number() const { return saw_huge_number_; }

  ParsedJson take() { return ParsedJson{std::move(root_), std::move(duplicates_)}; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) return fail("recursion limit exceeded");
    return true;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string pointer_to(const std::string& key) const {
    std::string pointer;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      const Frame& parent = stack_[i - 1];
      pointer += '/';
      if (parent.value->is_object())
        pointer += escape_pointer_token(parent.key);
      else
        pointer += std::to_string(parent.next_index - 1);
    }
    pointer += '/';
    pointer += escape_pointer_token(key);
    return pointer;
  }

  // Puts a value where the parser is; returns the stored value's address.
  Json* put(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_array()) {
      auto& array = frame.value->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      ++frame.next_index;
      return &array.back();
    }
    auto& object = frame.value->get_ref<Json::object_t&>();
    auto& items = static_cast<std::vector<std::pair<const std::string, Json>>&>(object);
    if (keep_repeated_keys_) {
      // Every copy stays a member of its own, in its place: no look-up, no list.
      items.emplace_back(frame.key, std::move(value));
      return &items.back().second;
    }
    auto [it, inserted] = frame.keys.emplace(frame.key, items.size());
    if (inserted) {
      items.emplace_back(frame.key, std::move(value));
      return &items.back().second;
    }
    duplicates_.push_back(pointer_to(frame.key));
    Json& existing = items[it->second].second;
    existing = std::move(value);
    return &existing;
  }
  bool place(Json&& value) {
    put(std::move(value));
    return true;
  }
  // A number written over before this reading is stored as the largest double of its sign.
  bool place_number(Json&& value) {
    if (next_huge_ < huge_.size() && huge_[next_huge_].ordinal == numbers_seen_) {
      double largest = std::numeric_limits<double>::max();
      value = Json(huge_[next_huge_].negative ? -largest : largest);
      ++next_huge_;
    }
    ++numbers_seen_;
    return place(std::move(value));
  }
  Json* place_container(Json&& value) { return put(std::move(value)); }

  std::size_t max_depth_;
  bool keep_repeated_keys_;
  std::size_t depth_ = 0;
  Json root_;
  std::vector<Frame> stack_;
  std::vector<std::string> duplicates_;
  std::string error_;
  std::size_t error_position_ = 0;
  bool saw_huge_number_ = false;
  const std::vector<HugeNumber>& huge_;
  std::size_t next_huge_ = 0;
  std::size_t numbers_seen_ = 0;
};

struct ParseOutcome {
  bool ok = false;
  bool saw_huge_number = false;
  Result<ParsedJson> parsed = Error("invalid JSON");
};

ParseOutcome parse(std::string_view text, const JsonReadOptions& options,
                   const std::vector<HugeNumber>& huge) {
  ParseOutcome outcome;
  StrictBuilder builder(options.max_depth, options.keep_repeated_keys, huge);
  try {
    outcome.ok =
        Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    outcome.parsed = Error(std::string("invalid JSON: ") + ex.what());
    return outcome;
  }
  if (!outcome.ok) {
    outcome.saw_huge_number = builder.saw_huge_number();
    outcome.parsed = Error(builder.error().empty() ? "invalid JSON" : builder.error());
    return outcome;
  }
  outcome.parsed = builder.take();
  return outcome;
}

// Puts the decoded long strings into the tree read with them left empty: the value strings
// in reading order are the tree's strings in document order (no key was duplicated, or every
// copy was kept, so every value kept its place). False when the tree does not match.
bool place_long_strings(Json& root, const std::vector<json_strings::ValueString>& where,
                        std::vector<std::string>& decoded) {
  std::size_t ordinal = 0;
  std::size_t next = 0;
  std::vector<Json*> stack{&root};
  while (!stack.empty() && next < where.size()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      if (ordinal == where[next].ordinal) {
        std::string& slot = v->get_ref<std::string&>();
        if (!slot.empty()) return false;
        slot = std::move(decoded[next]);
        ++next;
      }
      ++ordinal;
    } else if (v->is_array()) {
      auto& array = v->get_ref<Json::array_t&>();
      for (auto it = array.rbegin(); it != array.rend(); ++it) stack.push_back(&*it);
    } else if (v->is_object()) {
      auto& object = v->get_ref<Json::object_t&>();
      for (auto it = object.rbegin(); it != object.rend(); ++it) stack.push_back(&it->second);
    }
  }
  return next == where.size();
}

// The text read with its long value strings decoded apart (see json_strings.hpp). Nothing
// when the one parse is to decide: no long string, a string not plainly valid, an error
// (its message names positions of the whole text), a number beyond a double, a duplicate key
// whose last copy replaced the first.
// Read leniently (`lenient`), each long string is decoded leniently and only the rest is made
// plain, so that the text is never copied whole.
std::optional<ParsedJson> read_with_long_strings_apart(std::string_view text,
                                                       const JsonReadOptions& options,
                                                       bool lenient) {
  const std::vector<json_strings::ValueString> where =
      json_strings::find_long_value_strings(text, options.long_string_bytes);
  if (where.empty()) return std::nullopt;
  std::vector<std::string> decoded;
  decoded.reserve(where.size());
  std::size_t long_bytes = 0;
  for (const auto& s : where) {
    const std::string_view content = text.substr(s.begin + 1, s.end - s.begin - 2);
    auto d = json_strings::decode_string(content, lenient);
    if (!d) return std::nullopt;
    decoded.push_back(std::move(*d));
    long_bytes += s.end - s.begin;
  }
  // The text with each long string written as "".
  std::string rest;
  rest.reserve(text.size() - long_bytes + 2 * where.size());
  std::size_t copied = 0;
  for (const auto& s : where) {
    rest.append(text.substr(copied, s.begin - copied));
    rest += "\"\"";
    copied = s.end;
  }
  rest.append(text.substr(copied));
  if (lenient) rest = json_strings::replace_odd_text(rest);
  ParseOutcome outcome = parse(rest, options, {});
  if (!outcome.ok || !outcome.parsed.ok()) return std::nullopt;
  ParsedJson parsed = std::move(outcome.parsed).value();
  if (!parsed.duplicate_keys.empty()) return std::nullopt;
  if (!place_long_strings(parsed.value, where, decoded)) return std::nullopt;
  return parsed;
}

// Where the reader stopped in a text it refused without naming a place: the byte where
// nesting passes the limit, else the byte where the parser gives up, else the end.
std::size_t stop_byte(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    [[maybe_unused]] auto parsed = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& error) {
    return std::min<std::size_t>(error.byte, text.size());
  } catch (const std::exception&) {
  }
  return text.size();
}

// The error with its position. The parser puts its own in front ("parse error at line 2,
// column 5: {reason}"); other refusals are placed by stop_byte.
JsonError located_error(std::string message, std::string_view text, std::size_t max_depth) {
  constexpr std::string_view kLead = "parse error at line ";
  if (message.starts_with(kLead)) {
    std::size_t comma = message.find(", column ", kLead.size());
    std::size_t colon = message.find(": ", kLead.size());
    if (comma != std::string::npos && colon != std::string::npos && comma < colon) {
      std::size_t line = 0;
      std::size_t column = 0;
      const char* begin = message.data();
      auto read_line = std::from_chars(begin + kLead.size(), begin + comma, line);
      auto read_column = std::from_chars(begin + comma + 9, begin + colon, column);
      if (read_line.ec == std::errc() && read_column.ec == std::errc()) {
        std::string reason = message.substr(colon + 2);
        return JsonError(std::move(message), std::move(reason), line, column);
      }
    }
  }
  std::size_t upto = stop_byte(text, max_depth);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < upto && i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < upto) {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = upto > line_start ? upto - line_start : 0;
  std::string reason = message;
  return JsonError(std::move(message), std::move(reason), line, column);
}

}  // namespace

bool ParsedJson::is_duplicate(std::string_view pointer) const {
  for (const auto& d : duplicate_keys) {
    if (d == pointer) return true;
  }
  return false;
}

namespace {

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// One reading of a text with no byte-order mark and no NUL byte: long strings apart when
// that decides, else one parse, and once more with numbers beyond a double tamed.
ParseOutcome read_text(std::string_view text, const JsonReadOptions& options) {
  if (options.long_string_bytes > 0 && text.size() >= options.long_string_bytes) {
    if (auto parsed = read_with_long_strings_apart(text, options, false)) {
      ParseOutcome outcome;
      outcome.ok = true;
      outcome.parsed = std::move(*parsed);
      return outcome;
    }
  }
  ParseOutcome first = parse(text, options, {});
  if (!first.ok && first.saw_huge_number) {
    std::vector<HugeNumber> huge;
    std::string tamed = tame_huge_numbers(text, huge);
    first = parse(tamed, options, huge);
  }
  return first;
}

}  // namespace

Result<ParsedJson, JsonError> read_json(std::string_view text, const JsonReadOptions& options) {
  if (starts_with_bom(text)) {
    // Read leniently, one mark is skipped; a second would be skipped by the parser itself,
    // which no reader elsewhere does.
    if (options.lenient_text) text.remove_prefix(3);
    if (!options.lenient_text || starts_with_bom(text)) {
      return JsonError("expected value at line 1 column 1 (byte-order mark)", "expected value", 1,
                       1);
    }
  }
  if (text.find('\0') != std::string_view::npos) {
    return located_error("unexpected NUL byte in JSON text", text, options.max_depth);
  }
  ParseOutcome first = read_text(text, options);
  if (!first.parsed.ok() && options.lenient_text) {
    // Read again with lone surrogate escapes and bytes that are not UTF-8 made U+FFFD: long
    // strings apart first, each made plain on its own, else the whole text made plain. An
    // error still names the first reading's place.
    if (options.long_string_bytes > 0 && text.size() >= options.long_string_bytes) {
      if (auto parsed = read_with_long_strings_apart(text, options, true))
        return std::move(*parsed);
    }
    const std::string plain = json_strings::replace_odd_text(text);
    if (plain != text) {
      ParseOutcome again = read_text(plain, options);
      if (again.parsed.ok()) return std::move(again.parsed).value();
    }
  }
  if (first.parsed.ok()) return std::move(first.parsed).value();
  return located_error(first.parsed.error().message, text, options.max_depth);
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& entry : object.get_ref<const Json::object_t&>()) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace qvn
