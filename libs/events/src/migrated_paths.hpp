// The process-wide record of database paths whose schema was made current.
#pragma once

#include <filesystem>

namespace qvn::events::detail {

// Makes the next open of `path` set its schema up again (the file was removed).
void forget_migrated_path(const std::filesystem::path& path);

}  // namespace qvn::events::detail
