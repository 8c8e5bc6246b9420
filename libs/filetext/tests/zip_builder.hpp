// ZIP archives and large inputs made in memory for the tests of attached files.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qvnimbrel/testing/zip_archive.hpp"

namespace qvn::filetext::testing {

using qvn::testing::zip_archive;
using qvn::testing::ZipEntry;

// `text` repeated until it is at least `size` bytes long.
inline std::string repeated(const std::string& text, std::size_t size) {
  std::string out;
  out.reserve(size + text.size());
  while (out.size() < size) out += text;
  return out;
}

// Every occurrence of `from` replaced by `to` (of the same length): renames entries in the
// local headers and the central directory alike, e.g. to give two entries one name.
inline std::string renamed(std::string bytes, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::logic_error("renamed: lengths differ");
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
    bytes.replace(at, from.size(), to);
  }
  return bytes;
}

}  // namespace qvn::filetext::testing
