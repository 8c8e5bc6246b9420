// A changed tree written over the text it was read from: what did not change keeps its bytes.
//
// The text is one the reader took, so it is walked with only the checks that keep the walk
// in bounds: the tree says what comes next, and a container whose members do not match the
// tree (or a text that ends early) is written whole.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_strings.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One past the number or literal that starts at `at`.
std::size_t scalar_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != ']' &&
         text[at] != '}') {
    ++at;
  }
  return at;
}

// One past the string token opened at `open`, or the end of a text it does not end in.
std::size_t token_end(std::string_view text, std::size_t open) {
  return std::min(json_strings::string_end(text, open), text.size());
}

// One past the value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  if (text[at] == '"') return token_end(text, at);
  if (text[at] != '[' && text[at] != '{') return scalar_end(text, at);
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = token_end(text, i) - 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// Whether the string token's content reads as `value`.
bool token_reads_as(std::string_view content, const std::string& value) {
  auto same = json_strings::decodes_to(content, value, true);
  return same && *same;
}

// Whether the number or literal token reads as `value`. A number out of a double's range
// reads as the largest double of its sign (or zero), which is taken as unchanged.
bool scalar_reads_as(std::string_view token, const Json& value) {
  if (token == "true" || token == "false") {
    return value.is_boolean() && value.get<bool>() == (token == "true");
  }
  if (token == "null") return value.is_null();
  if (!value.is_number()) return false;
  const char* begin = token.data();
  const char* end = token.data() + token.size();
  if (value.is_number_unsigned()) {
    std::uint64_t n = 0;
    auto r = std::from_chars(begin, end, n);
    return r.ec == std::errc() && r.ptr == end && n == value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {
    std::int64_t n = 0;
    auto r = std::from_chars(begin, end, n);
    return r.ec == std::errc() && r.ptr == end && n == value.get<std::int64_t>();
  }
  double d = 0;
  auto r = std::from_chars(begin, end, d);
  if (r.ec == std::errc::result_out_of_range) return true;
  return r.ec == std::errc() && r.ptr == end && d == value.get<double>();
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The code unit of the \u escape at `at` (its backslash), or -1.
long escape_unit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  return json_strings::hex4(s, at + 2);
}

// How each U+FFFD of a string token's content is spelled there, in order: a lone surrogate
// escape, a "\ufffd" escape or the character itself. A byte that is not UTF-8 (read as
// U+FFFD too) is not listed, so the count then differs from the text's.
std::vector<std::string_view> replacement_spellings(std::string_view content) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < content.size()) {
    if (content[i] == '\\') {
      const long unit = escape_unit(content, i);
      if (unit < 0) {
        i += 2;
        continue;
      }
      const long next = escape_unit(content, i + 6);
      if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
      if ((unit >= 0xD800 && unit <= 0xDFFF) || unit == 0xFFFD) out.push_back(content.substr(i, 6));
      i += 6;
    } else if (content.substr(i, 3) == kReplacement) {
      out.push_back(content.substr(i, 3));
      i += 3;
    } else {
      ++i;
    }
  }
  return out;
}

std::size_t count_replacements(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = s.find(kReplacement); at != std::string_view::npos;
       at = s.find(kReplacement, at + 3)) {
    ++n;
  }
  return n;
}

class Overwriter {
 public:
  // The output is about the text's size: masks make a text a little longer at most, so a
  // little room past it spares a copy of the whole output while it grows.
  explicit Overwriter(std::string_view text) : text_(text) {
    out_.reserve(text.size() + text.size() / 16 + 64);
  }

  // Writes `value` for the value that starts at `at`; returns one past that value.
  std::size_t value(std::size_t at, const Json& value) {
    const char c = char_at(at);
    if (c == '[' && value.is_array()) return array(at, value);
    if (c == '{' && value.is_object()) return object(at, value);
    return leaf(at, c, value);
  }

  // A value that is neither an array nor an object as the text has it. Kept out of line, with
  // the string path's locals, so that the frames of a deep walk through arrays and objects
  // stay small: a body nested a thousand levels deep is walked on a small stack.
  [[gnu::noinline]] std::size_t leaf(std::size_t at, char c, const Json& value) {
    const std::size_t end = value_end(text_, at);
    const std::string_view token = text_.substr(at, end - at);
    if (c == '"' && value.is_string() && token.size() >= 2) {
      string(token, value.get_ref<const std::string&>());
    } else if (c != '"' && c != '[' && c != '{' && !token.empty() &&
               scalar_reads_as(token, value)) {
      out_.append(token);
    } else {
      write(value);
    }
    return end;
  }

  // The white space from `at` on, copied; returns where it ends.
  std::size_t space(std::size_t at) {
    const std::size_t from = at;
    while (at < text_.size() && is_space(text_[at])) ++at;
    out_.append(text_.substr(from, at - from));
    return at;
  }

  void copy(std::size_t from, std::size_t to) { out_.append(text_.substr(from, to - from)); }

  Result<std::string> take() {
    if (failed_) return Error("a changed string is not valid UTF-8");
    return std::move(out_);
  }

 private:
  // The byte at `i`, or NUL past the end (a text the reader did not take ends early).
  char char_at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  // A string (a value or a key) whose token in the text is `token`: the token when it reads
  // as `value`, else `value` written, its U+FFFD spelled as the token spelled them when the
  // token and `value` hold as many of them (masks make none).
  [[gnu::noinline]] void string(std::string_view token, const std::string& value) {
    const std::string_view content = token.substr(1, token.size() - 2);
    if (token_reads_as(content, value)) {
      out_.append(token);
      return;
    }
    if (!text::is_valid_utf8(value)) {
      failed_ = true;
      return;
    }
    const std::size_t count = count_replacements(value);
    std::vector<std::string_view> spellings;
    if (count > 0) {
      spellings = replacement_spellings(content);
      if (spellings.size() != count || json_strings::replacements_in(content) != count) {
        spellings.clear();
      }
    }
    out_ += '"';
    std::size_t from = 0;
    for (std::string_view spelled : spellings) {
      const std::size_t at = value.find(kReplacement, from);
      append_json_escaped(out_, std::string_view(value).substr(from, at - from));
      out_.append(spelled);
      from = at + kReplacement.size();
    }
    append_json_escaped(out_, std::string_view(value).substr(from));
    out_ += '"';
  }

  [[gnu::noinline]] void write(const Json& value) {
    auto written = write_json(value);
    if (written) {
      out_ += *written;
    } else {
      failed_ = true;
    }
  }

  // The container's value written whole in place of what was written of it from `mark` on.
  [[gnu::noinline]] std::size_t whole(std::size_t at, std::size_t mark, const Json& value) {
    out_.resize(mark);
    write(value);
    return value_end(text_, at);
  }

  std::size_t array(std::size_t at, const Json& value) {
    const std::size_t mark = out_.size();
    out_ += '[';
    std::size_t i = space(at + 1);
    if (char_at(i) == ']') {
      if (!value.empty()) return whole(at, mark, value);
      out_ += ']';
      return i + 1;
    }
    for (std::size_t index = 0;; ++index) {
      if (index >= value.size()) return whole(at, mark, value);
      i = space(this->value(i, value[index]));
      if (char_at(i) == ']') {
        if (index + 1 != value.size()) return whole(at, mark, value);
        out_ += ']';
        return i + 1;
      }
      if (char_at(i) != ',') return whole(at, mark, value);
      out_ += ',';
      i = space(i + 1);
    }
  }

  std::size_t object(std::size_t at, const Json& value) {
    const std::size_t mark = out_.size();
    const auto& members = value.get_ref<const Json::object_t&>();
    out_ += '{';
    std::size_t i = space(at + 1);
    if (char_at(i) == '}') {
      if (!members.empty()) return whole(at, mark, value);
      out_ += '}';
      return i + 1;
    }
    for (std::size_t index = 0;; ++index) {
      if (index >= members.size()) return whole(at, mark, value);
      const auto& [key, member] = *(members.begin() + static_cast<std::ptrdiff_t>(index));
      if (char_at(i) != '"') return whole(at, mark, value);
      const std::size_t key_end = token_end(text_, i);
      if (key_end - i < 2) return whole(at, mark, value);
      string(text_.substr(i, key_end - i), key);
      i = space(key_end);
      if (char_at(i) != ':') return whole(at, mark, value);
      out_ += ':';
      i = space(i + 1);
      i = space(this->value(i, member));
      if (char_at(i) == '}') {
        if (index + 1 != members.size()) return whole(at, mark, value);
        out_ += '}';
        return i + 1;
      }
      if (char_at(i) != ',') return whole(at, mark, value);
      out_ += ',';
      i = space(i + 1);
    }
  }

  std::string_view text_;
  std::string out_;
  bool failed_ = false;
};

}  // namespace

Result<std::string> write_json_over(std::string_view text, const Json& value) {
  try {
    Overwriter over(text);
    std::size_t at = 0;
    if (text.starts_with("\xEF\xBB\xBF")) at = 3;
    over.copy(0, at);
    at = over.space(at);
    if (at >= text.size()) return write_json(value);
    at = over.value(at, value);
    over.copy(at, text.size());
    return over.take();
  } catch (const std::exception& ex) {
    return Error(std::string("could not write JSON: ") + ex.what());
  }
}

}  // namespace qvn
