// ZIP archives built in memory (libzip) for the tests, fuzz targets and benchmarks, so that
// large or hostile inputs such as highly compressible bombs are made at run time instead of
// being committed.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qvn::testing {

struct ZipEntry {
  std::string name;
  std::string data;
};

enum class ZipMethod { store, deflate };

// The archive of `entries`, in the order given, each stored or deflated (at the highest
// level). libzip failing here means the test machine itself is broken: it aborts.
inline std::string zip_archive(const std::vector<ZipEntry>& entries,
                               ZipMethod method = ZipMethod::deflate) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (buffer == nullptr) std::abort();
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
  if (archive == nullptr) std::abort();
  for (const ZipEntry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, 0);
    if (index < 0) std::abort();
    const bool stored = method == ZipMethod::store;
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, stored ? 0 : 9);
  }
  if (zip_close(archive) != 0) std::abort();
  std::string out;
  if (zip_source_open(buffer) != 0) std::abort();
  char chunk[1 << 16];
  zip_int64_t got;
  while ((got = zip_source_read(buffer, chunk, sizeof chunk)) > 0) {
    out.append(chunk, static_cast<std::size_t>(got));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

}  // namespace qvn::testing
