// Paths under HOME that this process may follow.
#pragma once

#include <filesystem>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

// Run for a HOME this process does not own (root with a user's environment), every link
// and profiles.ini path in that HOME is the user's to point anywhere, and following one
// would let the user have root change another user's files. Such a run uses only paths
// that resolve inside HOME; the error says which path leads where. A run by HOME's owner,
// or without HOME, is not restricted.
Result<void> stays_in_home(const std::filesystem::path& path, const Platform& platform);

// The same for an NSS database folder and the files certutil opens in it.
Result<void> nss_folder_stays_in_home(const std::filesystem::path& dir, const Platform& platform);

}  // namespace qvn::intercept
