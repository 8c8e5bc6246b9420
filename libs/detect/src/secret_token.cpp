#include "qvnimbrel/detect/secret_token.hpp"

#include <array>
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

bool starts_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Steps 5 and 6: links and file names, judged on the lower-cased token.
bool is_link_or_file_name(std::string_view token) {
  std::string lower = is_ascii(token) ? text::ascii_lower(token) : text::to_lower(token);
  std::string_view l = lower;
  if (starts_with(l, "http://") || starts_with(l, "https://") || starts_with(l, "ftp://")) {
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

// Step 8 for one prefix that the token begins with.
bool rest_is_secret(std::string_view rest) {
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

bool is_secret(std::string_view token) {
  const auto& prefixes = secret_prefixes();
  bool any_prefix = false;
  for (const std::string& prefix : prefixes) {
    if (starts_with(token, prefix)) {
      any_prefix = true;
      break;
    }
  }
  if (!any_prefix) return false;
  if (is_link_or_file_name(token)) return false;
  for (char c : token) {
    if (is_code_char(static_cast<unsigned char>(c))) return false;
  }
  const std::size_t chars = text::count_chars(token);
  for (const std::string& prefix : prefixes) {
    if (!starts_with(token, prefix)) continue;
    if (token.size() <= prefix.size() || chars < 10) continue;
    if (rest_is_secret(token.substr(prefix.size()))) return true;
  }
  return false;
}

// Unicode White_Space, with commas and equals signs counted as separators too.
inline bool is_separator(std::string_view s, std::size_t pos, std::size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= 0x09 && b <= 0x0D) || b == ',' || b == '=';
  }
  std::size_t p = pos;
  char32_t cp = text::next_code_point(s, p);
  len = p - pos;
  return text::is_white_space(cp);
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
  if (text::count_chars(input) <= 7) return std::nullopt;
  const std::size_t n = input.size();
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t len = 0;
    if (is_separator(input, pos, len)) {
      pos += len;
      continue;
    }
    std::size_t start = pos;
    while (pos < n && !is_separator(input, pos, len)) pos += len;
    std::string_view token = input.substr(start, pos - start);
    while (!token.empty() && is_quote(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_quote(token.back())) token.remove_suffix(1);
    if (token.empty()) continue;
    if (is_secret(token)) return std::string(token);
  }
  return std::nullopt;
}

}  // namespace qvn::detect
