// A workbook's shared strings: every string item's text in one buffer with the end offset
// of each, so that a part of millions of tiny items costs a few bytes per item and not a
// string object each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xml_pull.hpp"

namespace qvn::filetext {

class SharedStrings {
 public:
  // Reads the <si> items of a shared strings part; false when the part is not well formed
  // enough to be read. The strings read before stay.
  bool read(std::string_view xml);

  std::size_t size() const { return ends_.size(); }
  std::string_view at(std::size_t index) const {
    const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// Text of the <t> elements of a string item (<si> or <is>), rich runs included and
// phonetic runs (<rPh>) left out, with the workbook's "_xHHHH_" escapes decoded. `pull`
// stands on the item's start tag. False when the document ends or breaks inside the item.
bool read_string_item(XmlPull& pull, std::string& out);

}  // namespace qvn::filetext
