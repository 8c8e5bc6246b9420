/*
 * Splits text into views that point into the caller's text, which must outlive the returned
 * vectors. trimmed_lines filters the output of raw_lines.
 */
#include "text_lines.hpp"

#include "qvnimbrel/base/text.hpp"

namespace qvn::intercept {

std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a '\r' directly before a '\n' is dropped by this line. Text ending in '\n' gives no
    // trailing empty line, so "a\r\nb\n" yields "a" and "b".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : raw_lines(text)) {
    std::string_view t = qvn::text::trim(line);
    if (!t.empty()) lines.push_back(t);
  }
  return lines;
}

}  // namespace qvn::intercept
