// Install hints for the NSS tools, chosen from /etc/os-release.
#include <array>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/intercept/trust.hpp"
#include "text_lines.hpp"

namespace qvn::intercept {
namespace {

// A row matches when any of its words appears as a whole word among the ID_LIKE and ID values.
struct HintRow {
  std::vector<std::string_view> words;
  NssToolsHint hint;
};

// Rows are checked in this order and the first match wins. With "ID_LIKE=ubuntu debian", the
// debian row is reached first and its hint is returned.
const std::array<HintRow, 4>& hint_rows() {
  static const std::array<HintRow, 4> rows = {{
      {{"debian", "ubuntu"}, {"libnss3-tools", "sudo apt install libnss3-tools"}},
      {{"rhel", "fedora", "centos"}, {"nss-tools", "sudo dnf install nss-tools"}},
      {{"arch"}, {"nss", "sudo pacman -S nss"}},
      {{"suse", "opensuse"}, {"mozilla-nss-tools", "sudo zypper install mozilla-nss-tools"}},
  }};
  return rows;
}

// Removes every leading and trailing `c`, however many there are, so `""x""` becomes `x`; a quote
// in the middle stays.
std::string_view strip_all(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

// The key must be followed directly by '=', so looking up "ID" skips "ID_LIKE=debian" because the
// character after "ID" is '_'. The first matching line wins, and the value comes back lowercased.
// A missing key gives an empty string.
std::string os_release_value(std::string_view text, std::string_view key) {
  for (std::string_view line : trimmed_lines(text)) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view value = qvn::text::trim(line.substr(key.size() + 1));
      value = strip_all(value, '"');
      value = strip_all(value, '\'');
      return qvn::text::to_lower(value);
    }
  }
  return {};
}

// Compares whole white-space-separated words, so "arch" does not match "archlinux".
bool contains_word(std::string_view text, std::string_view word) {
  for (std::string_view w : qvn::text::split_white_space(text)) {
    if (w == word) return true;
  }
  return false;
}

// The joined string is only searched word by word, so ID_LIKE coming first gives it no precedence;
// row order alone decides. For example, ID=fedora with no ID_LIKE gives " fedora", which matches
// the rhel row.
NssToolsHint nss_tools_hint(std::string_view os_release_text) {
  std::string words =
      os_release_value(os_release_text, "ID_LIKE") + " " + os_release_value(os_release_text, "ID");
  for (const HintRow& row : hint_rows()) {
    for (std::string_view w : row.words) {
      if (contains_word(words, w)) return row.hint;
    }
  }
  return {"your distribution's NSS tools package",
          "install the package providing `certutil` (often nss-tools or libnss3-tools)"};
}

}  // namespace qvn::intercept
