// File helpers: private directories, atomic writes, whole-file reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/base/result.hpp"

namespace qvn {

// Makes the parent directory of `file` private: creates it (and missing ancestors)
// with mode 0700 when absent, sets an existing one whose permission bits are not 0700 to
// exactly 0700 (one with mode 1700 or 2700 is left as it is). A path without a parent
// succeeds.
Result<void> ensure_private_dir(const std::filesystem::path& file);

// Writes all of `text` to `fd`, again after an interruption; false when a write fails or
// writes nothing (a full disk, an I/O error). Allocates nothing, for the panic path too.
bool write_all(int fd, std::string_view text);

// Writes `bytes` to a temporary file unique to this writer beside `target`, enforces
// `mode` on it when given (else the file is created 0666 under the umask), flushes it,
// renames it over `target` and flushes the directory. On failure the temporary file is
// removed, the target is unchanged and the first error is returned.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               std::optional<mode_t> mode = std::nullopt);

// Proves that write_file_atomic could write `bytes` to `target` now: writes them to a
// temporary file beside `target` exactly as it would (same folder, name, flags and mode),
// flushes it to disk and removes it again. The target is never touched. Errors are those
// the write would meet: a read-only or full file system, a quota, a folder that cannot be
// written.
Result<void> try_write_beside(const std::filesystem::path& target, std::string_view bytes,
                              std::optional<mode_t> mode = std::nullopt);

// Reads a whole regular file (close-on-exec). Errors keep their errno in os_code.
// A file longer than `max_bytes` is an error with os_code EFBIG. A directory is an error
// with EISDIR; a FIFO, socket or device one with EINVAL, without blocking or reading it.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = std::size_t(1) << 30);

// An error for a path with an embedded NUL ("file name contained an unexpected NUL byte").
bool path_has_nul(const std::filesystem::path& path);
Error nul_in_path_error();

}  // namespace qvn
