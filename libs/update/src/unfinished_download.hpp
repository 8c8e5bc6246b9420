// The partial file of the download in progress, known where a signal handler can reach it.
#pragma once

#include <string>

namespace qvn::update {

// From the creation of the temporary file until it is renamed or removed.
void arm_unfinished_download(const std::string& path);
void disarm_unfinished_download();

}  // namespace qvn::update
