#include "shared_strings.hpp"

#include <limits>

#include "cell_text.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::filetext {

bool read_string_item(XmlPull& pull, std::string& out) {
  int depth = 1;
  int phonetic_depth = 0;  // > 0 inside <rPh>
  bool in_text = false;
  std::string raw;
  while (depth > 0) {
    switch (pull.next()) {
      case XmlPull::Event::start:
        ++depth;
        if (pull.local_name() == "rPh" && phonetic_depth == 0) phonetic_depth = depth;
        if (pull.local_name() == "t" && phonetic_depth == 0) in_text = true;
        break;
      case XmlPull::Event::end:
        if (phonetic_depth == depth) phonetic_depth = 0;
        if (pull.local_name() == "t") in_text = false;
        --depth;
        break;
      case XmlPull::Event::text:
        if (in_text) pull.append_text(raw);
        break;
      case XmlPull::Event::done:
      case XmlPull::Event::error:
        return false;
    }
  }
  out = unescape_workbook_string(raw);
  return true;
}

bool SharedStrings::read(std::string_view xml) {
  XmlPull pull(xml);
  std::string item;
  for (;;) {
    switch (pull.next()) {
      case XmlPull::Event::start:
        if (pull.local_name() == "si") {
          if (!read_string_item(pull, item)) return false;
          // Replaced per item, so that a sheet's text budget counts the bytes its text will
          // have.
          if (!qvn::text::is_valid_utf8(item)) item = qvn::text::utf8_lossy(item);
          // Decoding never lengthens the text and replacement at most triples it, so a part
          // within the inflation cap always fits; the test keeps the offsets sound whatever
          // the cap.
          if (item.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) {
            return false;
          }
          text_.append(item);
          ends_.push_back(static_cast<std::uint32_t>(text_.size()));
        }
        break;
      case XmlPull::Event::done:
        return true;
      case XmlPull::Event::error:
        return false;
      default:
        break;
    }
  }
}

}  // namespace qvn::filetext
