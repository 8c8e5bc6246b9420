#include "qvnimbrel/detect/secret_token.hpp"

#include <array>
#include <bitset>
#include <cmath>
#include <mutex>

#include "builtin.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "record_reader.hpp"
#include "unicode_class.hpp"

namespace qvn::detect {
namespace {

constexpr std::string_view kExtensions[] = {
    ".py",   ".js",   ".ts",  ".tsx",  ".jsx",   ".java", ".rb",    ".go",  ".rs",   ".c",
    ".h",    ".cpp",  ".hpp", ".cs",   ".swift", ".kt",   ".scala", ".php", ".html", ".css",
    ".json", ".yaml", ".yml", ".toml", ".md",    ".txt",  ".log",   ".png", ".jpg",  ".jpeg",
    ".gif",  ".pdf",  ".doc", ".docx", ".xls",   ".xlsx", ".csv",   ".zip", ".tar",  ".gz"};

// ! " # & ' ( ) * , ; < > [ ] ` { } |
inline bool is_code_char(unsigned char b) {
  switch (b) {
    case '!':
    case '"':
    case '#':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case ']':
    case '`':
    case '{':
    case '}':
    case '|':
      return true;
    default:
      return false;
  }
}

inline bool is_quote(char c) {
  return c == '"' || c == '\'' || c == '`';
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Links (http, https, ftp) and names that end in a common file extension: never secrets,
// however random they look. Judged on the lower-cased token, so "HTTPS://" counts too.
bool is_link_or_file_name(std::string_view token) {
  std::string lower = is_ascii(token) ? text::ascii_lower(token) : text::to_lower(token);
  std::string_view l = lower;
  if (l.starts_with("http://") || l.starts_with("https://") || l.starts_with("ftp://")) {
    return true;
  }
  std::size_t dot = l.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = l.substr(dot);
  for (std::string_view e : kExtensions) {
    if (e == extension) return true;
  }
  return false;
}

// Whether what follows a known prefix looks random. Leading characters that are not letters
// or digits are skipped; an empty rest counts as random, and so does one with anything but
// lower-case ASCII letters. A rest of lower-case letters only is an ordinary word unless its
// letters are spread widely: at least 3.3 bits of entropy per letter.
bool looks_random_after_prefix(std::string_view rest) {
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t before = pos;
    char32_t cp = text::next_code_point(rest, pos);
    if (text::is_alphanumeric(cp)) {
      pos = before;
      break;
    }
  }
  rest = rest.substr(pos);
  if (rest.empty()) return true;
  std::array<unsigned, 26> counts{};
  for (char c : rest) {
    if (c < 'a' || c > 'z') return true;
    ++counts[static_cast<unsigned>(c - 'a')];
  }
  double n = static_cast<double>(rest.size());
  double h = 0.0;
  for (unsigned count : counts) {
    if (count == 0) continue;
    double p = static_cast<double>(count) / n;
    h -= p * std::log2(p);
  }
  return h >= 3.3;
}

// The prefix list grouped by first byte, each group in file order, so a token is tried
// only against the prefixes it can begin with (their relative order is kept).
struct PrefixIndex {
  std::vector<const std::string*> by_first_byte[256];
  // Whether some prefix could begin a token with these two bytes (a cheap first test).
  std::bitset<0x10000> first_two;
  PrefixIndex() {
    for (const std::string& prefix : secret_prefixes()) {
      if (prefix.size() < 2) {
        // Too short for the two-byte test: let every token through to the full test.
        first_two.set();
        if (prefix.empty()) {
          for (auto& group : by_first_byte) group.push_back(&prefix);
          continue;
        }
      } else {
        first_two.set(static_cast<unsigned char>(prefix[0]) << 8 |
                      static_cast<unsigned char>(prefix[1]));
      }
      by_first_byte[static_cast<unsigned char>(prefix[0])].push_back(&prefix);
    }
  }
};

const PrefixIndex& prefix_index() {
  static const PrefixIndex index;
  return index;
}

bool is_secret(std::string_view token, const PrefixIndex& index) {
  // Tokens of one character are shorter than every useful prefix but still go through the
  // full test when the table holds a prefix of fewer than two bytes.
  if (token.size() >= 2 && !index.first_two.test(static_cast<unsigned char>(token[0]) << 8 |
                                                 static_cast<unsigned char>(token[1]))) {
    return false;
  }
  const auto& candidates = index.by_first_byte[static_cast<unsigned char>(token[0])];
  bool any_prefix = false;
  for (const std::string* prefix : candidates) {
    if (token.starts_with(*prefix)) {
      any_prefix = true;
      break;
    }
  }
  if (!any_prefix) return false;
  // Links, file names and code or markup are never secrets.
  if (is_link_or_file_name(token)) return false;
  for (char c : token) {
    if (is_code_char(static_cast<unsigned char>(c))) return false;
  }
  const std::size_t chars = text::count_chars(token);
  for (const std::string* prefix : candidates) {
    if (!token.starts_with(*prefix)) continue;
    if (token.size() <= prefix->size() || chars < 10) continue;
    if (looks_random_after_prefix(token.substr(prefix->size()))) return true;
  }
  return false;
}

// Whether the text has more than `limit` characters, counting no further than needed.
bool longer_than(std::string_view s, std::size_t limit) {
  std::size_t count = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++count > limit) return true;
  }
  return false;
}

// Byte classes of the token split: 1 = an ASCII separator (White_Space, comma or equals
// sign), 2 = a byte >= 0x80 (decoded and tested for White_Space), 0 = part of a token.
struct SeparatorTable {
  unsigned char cls[256] = {};
  constexpr SeparatorTable() {
    for (int b = 0x09; b <= 0x0D; ++b) cls[b] = 1;
    cls[static_cast<unsigned char>(' ')] = 1;
    cls[static_cast<unsigned char>(',')] = 1;
    cls[static_cast<unsigned char>('=')] = 1;
    for (int b = 0x80; b < 0x100; ++b) cls[b] = 2;
  }
};
constexpr SeparatorTable kSeparators;

// The byte length of the separator at `pos`, or 0 when a token character stands there.
inline std::size_t separator_length(std::string_view s, std::size_t pos) {
  unsigned char c = kSeparators.cls[static_cast<unsigned char>(s[pos])];
  if (c == 0) return 0;
  if (c == 1) return 1;
  std::size_t p = pos;
  char32_t cp = text::next_code_point(s, p);
  return text::is_white_space(cp) ? p - pos : 0;
}

}  // namespace

Result<std::vector<std::string>> parse_prefixes_file(std::string_view json) {
  auto parsed = read_json(json);
  if (!parsed.ok()) return parsed.error();
  RecordReader reader(*parsed);
  auto fields = reader.fields(parsed->value, "", "PrefixesFile", {{"prefixes"}});
  if (!fields.ok()) return fields.error();
  return RecordReader::string_list(*fields.value()[0]);
}

const std::vector<std::string>& secret_prefixes() {
  static const std::vector<std::string> prefixes = [] {
    auto parsed = parse_prefixes_file(embedded::detect_secret_prefixes_json);
    if (!parsed.ok()) {
      stop_program("embedded secret_prefixes.json must be valid JSON matching PrefixesFile: " +
                   parsed.error().message);
    }
    return std::move(parsed).value();
  }();
  return prefixes;
}

std::optional<std::string> find_secret_token(std::string_view input) {
  if (!longer_than(input, 7)) return std::nullopt;
  const PrefixIndex& index = prefix_index();
  const std::size_t n = input.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (std::size_t len = separator_length(input, pos); len != 0) {
      pos += len;
      continue;
    }
    std::size_t start = pos;
    // Token bytes: ASCII non-separators run fast; other bytes are checked one character
    // at a time.
    while (pos < n) {
      unsigned char c = kSeparators.cls[static_cast<unsigned char>(input[pos])];
      if (c == 0) {
        ++pos;
      } else if (c == 1 || separator_length(input, pos) != 0) {
        break;
      } else {
        std::size_t p = pos;
        text::next_code_point(input, p);
        pos = p;
      }
    }
    std::string_view token = input.substr(start, pos - start);
    while (!token.empty() && is_quote(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_quote(token.back())) token.remove_suffix(1);
    if (token.empty()) continue;
    if (is_secret(token, index)) return std::string(token);
  }
  return std::nullopt;
}

}  // namespace qvn::detect
