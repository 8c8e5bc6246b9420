// Builds ZIP archives in memory for the tests (libzip), so that large or hostile inputs
// such as highly compressible bombs are made at run time instead of being committed.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qvn::filetext::testing {

struct ZipEntry {
  std::string name;
  std::string data;
};

// The entries, deflated, in the order given.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (buffer == nullptr) throw std::runtime_error("zip buffer");
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
  if (archive == nullptr) throw std::runtime_error("zip open");
  for (const ZipEntry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, 0);
    if (index < 0) throw std::runtime_error("zip add " + entry.name);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip close");
  std::string out;
  if (zip_source_open(buffer) == 0) {
    char chunk[65536];
    zip_int64_t got;
    while ((got = zip_source_read(buffer, chunk, sizeof chunk)) > 0) {
      out.append(chunk, static_cast<std::size_t>(got));
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return out;
}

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
