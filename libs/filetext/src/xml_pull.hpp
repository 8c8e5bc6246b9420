// A small streaming XML reader for the large parts of a workbook (sheets and shared
// strings), so that their memory stays proportional to their text and not to their markup.
// It reads elements, attributes, character data, CDATA and the predefined and numeric
// character references; comments, processing instructions and the document type
// declaration are skipped (no entity is ever defined or expanded).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvn::filetext {

// Whether an XML part is written in UTF-16 or UTF-32: it starts with a byte order mark for
// them, or its first character "<" is a wide one. Its markup is then not the bytes the
// readers look for, and read as UTF-8 it would seem to hold no text at all, so such a part
// counts as one that cannot be read.
bool is_wide_xml(std::string_view document);

class XmlPull {
 public:
  enum class Event { start, end, text, done, error };

  // A document in UTF-16 or UTF-32 (see is_wide_xml) gives `error` at once.
  explicit XmlPull(std::string_view document) : doc_(document), wide_(is_wide_xml(document)) {}

  // The next event. An empty element gives `start` and then `end`.
  Event next();

  // Name without its namespace prefix, for `start` and `end`.
  std::string_view local_name() const;
  // The decoded value of the attribute with exactly this (qualified) name on the current
  // start tag; false when there is none.
  bool attribute(std::string_view name, std::string& value) const;
  // The same for the first attribute with a namespace prefix and this local name (such as
  // "r:id" for "id").
  bool prefixed_attribute(std::string_view local, std::string& value) const;
  // Appends the decoded character data of the current `text` event.
  void append_text(std::string& out) const;

 private:
  Event fail() {
    pos_ = doc_.size();
    return Event::error;
  }
  bool skip_past(std::string_view terminator);
  bool skip_declaration();
  template <class Matches>
  bool find_attribute(Matches&& matches, std::string& value) const;

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::string_view name_;
  std::string_view attributes_;
  std::string_view text_;
  bool text_is_cdata_ = false;
  bool pending_end_ = false;
  bool wide_ = false;
};

// Appends `raw` with "&lt;", "&gt;", "&amp;", "&quot;", "&apos;" and "&#N;"/"&#xH;"
// decoded; an unknown or malformed reference stays as written.
void append_xml_decoded(std::string& out, std::string_view raw);

}  // namespace qvn::filetext
