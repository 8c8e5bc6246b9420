// Reads the committed document fixtures (written by fixtures/make_fixtures.py).
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace qvn::filetext::testing {

inline std::string fixture(const std::string& name) {
  // QVN_SOURCE_DIR must be defined at compile time; `name` is appended to the fixtures directory
  // beneath it.
  const std::string path = std::string(QVN_SOURCE_DIR) + "/libs/filetext/tests/fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  // A missing file throws, so a test never gets an empty string it could take for an empty
  // document.
  if (!in) throw std::runtime_error("missing fixture " + path);
  // Binary mode and stream-buffer iterators return every byte unchanged, including NULs and CR LF
  // pairs.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qvn::filetext::testing
