/*
 * Pulls events one at a time from an XML document held as a string_view. next() advances a single
 * position over the bytes and records the current tag name, the raw attribute text or the
 * character data as views into the document, and the accessor methods decode these on request.
 * Comments, processing instructions and declarations are skipped in place, and a malformed
 * construct moves the position to the end of the document. append_xml_decoded handles the five
 * predefined entities and numeric references for both attribute values and character data. The
 * recorded views describe only the latest event, and they stay valid only as long as the document
 * bytes do.
 */
#include "xml_pull.hpp"

#include <charconv>

#include "qvnimbrel/base/text.hpp"

namespace qvn::filetext {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Keeps what follows the last colon: "w:t" gives "t", and a name without a colon is returned
// whole.
std::string_view strip_prefix(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

void append_xml_decoded(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, amp - i));
    const std::size_t semi = raw.find(';', amp);
    // A reference must close within 12 bytes of its '&'. Otherwise, or when no ';' follows at all,
    // the '&' is copied literally and scanning resumes right after it, so "a & b" passes through
    // unchanged.
    if (semi == std::string_view::npos || semi - amp > 12) {
      out.push_back('&');
      i = amp + 1;
      continue;
    }
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    bool done = true;
    if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "quot") {
      out.push_back('"');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The digits must be non-empty and consumed whole. "#12a", or a value that overflows uint32,
      // leaves the reference as written.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        done = false;
      } else if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        qvn::text::append_utf8(out, U'\uFFFD');
      } else {
        qvn::text::append_utf8(out, static_cast<char32_t>(cp));
      }
    } else {
      done = false;
    }
    if (done) {
      i = semi + 1;
    } else {
      // Unknown names such as "nbsp" fall here: the '&' is emitted and the scan restarts at the
      // next byte, so the name and its ';' are copied as plain text.
      out.push_back('&');
      i = amp + 1;
    }
  }
}

// On failure the position stays put and the caller turns it into an error.
bool XmlPull::skip_past(std::string_view terminator) {
  const std::size_t at = doc_.find(terminator, pos_);
  if (at == std::string_view::npos) return false;
  pos_ = at + terminator.size();
  return true;
}

// "<!DOCTYPE ...>" with an optional internal subset in brackets, skipped whole.
bool XmlPull::skip_declaration() {
  int brackets = 0;
  char quote = 0;
  // Starts after "<!". Quoted text hides brackets and '>', and a '>' ends the declaration only
  // once every '[' has been matched, so a '>' inside an internal subset does not stop the skip.
  for (std::size_t i = pos_ + 2; i < doc_.size(); ++i) {
    const char c = doc_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      pos_ = i + 1;
      return true;
    }
  }
  return false;
}

bool is_wide_xml(std::string_view document) {
  const auto starts = [&](std::string_view prefix) { return document.starts_with(prefix); };
  using namespace std::string_view_literals;
  // The sv literals keep the embedded zero bytes. UTF-32 little-endian documents are caught by the
  // UTF-16 little-endian tests, because they begin with the same bytes.
  return starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv) || starts("\0\0\xFE\xFF"sv) ||
         starts("<\0"sv) || starts("\0<"sv) || starts("\0\0\0<"sv);
}

XmlPull::Event XmlPull::next() {
  // wide_ never changes, so a wide document fails on every call.
  if (wide_) return fail();
  // The last call returned the start of an empty element. Its end comes now, and name_ still holds
  // that start's name.
  if (pending_end_) {
    pending_end_ = false;
    return Event::end;
  }
  for (;;) {
    if (pos_ >= doc_.size()) return Event::done;
    // Character data runs to the next '<' or to the document end. It is kept raw and decoded only
    // by append_text.
    if (doc_[pos_] != '<') {
      const std::size_t lt = doc_.find('<', pos_);
      const std::size_t end = lt == std::string_view::npos ? doc_.size() : lt;
      text_ = doc_.substr(pos_, end - pos_);
      text_is_cdata_ = false;
      pos_ = end;
      return Event::text;
    }
    const std::string_view rest = doc_.substr(pos_);
    if (rest.starts_with("<!--")) {
      if (!skip_past("-->")) return fail();
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      // 9 is the length of "<![CDATA[". The content is taken verbatim, and the 3 skips "]]>".
      const std::size_t end = doc_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return fail();
      text_ = doc_.substr(pos_ + 9, end - pos_ - 9);
      text_is_cdata_ = true;
      pos_ = end + 3;
      return Event::text;
    }
    if (rest.starts_with("<?")) {
      if (!skip_past("?>")) return fail();
      continue;
    }
    if (rest.starts_with("<!")) {
      if (!skip_declaration()) return fail();
      continue;
    }
    if (rest.starts_with("</")) {
      const std::size_t gt = doc_.find('>', pos_ + 2);
      if (gt == std::string_view::npos) return fail();
      // Only trailing whitespace is trimmed from an end tag's name, so "</>" or "</ >" fails.
      std::string_view name = doc_.substr(pos_ + 2, gt - pos_ - 2);
      while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
      name_ = name;
      pos_ = gt + 1;
      return name_.empty() ? fail() : Event::end;
    }
    // A start tag: '>' inside a quoted attribute value does not end it.
    char quote = 0;
    std::size_t i = pos_ + 1;
    for (; i < doc_.size(); ++i) {
      const char c = doc_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // No unquoted '>' before the document end means the tag is unterminated.
    if (i >= doc_.size()) return fail();
    std::string_view inside = doc_.substr(pos_ + 1, i - pos_ - 1);
    pos_ = i + 1;
    // A '/' just before '>' marks an empty element: "<br/>" gives the name "br" now and an end
    // event on the next call.
    const bool empty_element = !inside.empty() && inside.back() == '/';
    if (empty_element) inside.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < inside.size() && !is_space(inside[name_end])) ++name_end;
    name_ = inside.substr(0, name_end);
    attributes_ = inside.substr(name_end);
    if (name_.empty()) return fail();
    pending_end_ = empty_element;
    return Event::start;
  }
}

std::string_view XmlPull::local_name() const {
  return strip_prefix(name_);
}

template <class Matches>
bool XmlPull::find_attribute(Matches&& matches, std::string& value) const {
  const std::string_view a = attributes_;
  std::size_t i = 0;
  // Walks name="value" pairs left to right and stops at the first match. A pair with no '=' or no
  // quoted value ends the search with false, even when a matching attribute follows it. value is
  // changed only on a match.
  while (i < a.size()) {
    while (i < a.size() && is_space(a[i])) ++i;
    const std::size_t name_start = i;
    while (i < a.size() && a[i] != '=' && !is_space(a[i])) ++i;
    const std::string_view attr_name = a.substr(name_start, i - name_start);
    while (i < a.size() && is_space(a[i])) ++i;
    if (i >= a.size() || a[i] != '=') return false;
    ++i;
    while (i < a.size() && is_space(a[i])) ++i;
    if (i >= a.size() || (a[i] != '"' && a[i] != '\'')) return false;
    const char quote = a[i++];
    const std::size_t value_end = a.find(quote, i);
    if (value_end == std::string_view::npos) return false;
    if (matches(attr_name)) {
      value.clear();
      append_xml_decoded(value, a.substr(i, value_end - i));
      return true;
    }
    i = value_end + 1;
  }
  return false;
}

bool XmlPull::attribute(std::string_view name, std::string& value) const {
  // The comparison is exact and prefix-sensitive, so "id" does not find "r:id".
  return find_attribute([&](std::string_view attr_name) { return attr_name == name; }, value);
}

bool XmlPull::prefixed_attribute(std::string_view local, std::string& value) const {
  return find_attribute(
      [&](std::string_view attr_name) {
        // A colon is required, so an unprefixed "id" never matches. "r:id" and "x:id" both have
        // the local name "id", and the first one wins.
        return attr_name.find(':') != std::string_view::npos && strip_prefix(attr_name) == local;
      },
      value);
}

void XmlPull::append_text(std::string& out) const {
  // Line ends as an XML processor reports them: CR LF and a lone CR become LF (a CR
  // written as "&#13;" stays).
  std::string_view raw = text_;
  std::string normalized;
  // A copy is built only when a CR is present; otherwise raw views the document and nothing is
  // allocated. For example, "a\r\nb\rc" becomes "a\nb\nc".
  if (raw.find('\r') != std::string_view::npos) {
    normalized.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\r') {
        normalized.push_back(raw[i]);
      } else {
        normalized.push_back('\n');
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      }
    }
    raw = normalized;
  }
  // CDATA is appended as is, so entity-like text inside it is not decoded.
  if (text_is_cdata_) {
    out.append(raw);
  } else {
    append_xml_decoded(out, raw);
  }
}

}  // namespace qvn::filetext
