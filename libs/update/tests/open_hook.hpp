// Lands an event inside a question about the install lock: `hook` runs on the calling thread
// right after its next open() of `path`, before the open returns.
#pragma once

#include <filesystem>
#include <functional>

namespace qvn::update::testing {

void on_next_open(const std::filesystem::path& path, std::function<void()> hook);

}  // namespace qvn::update::testing
