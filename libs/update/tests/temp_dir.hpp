// Update test helpers: the shared file helpers, and HOME pointed into a fresh directory.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "qvnimbrel/testing/files.hpp"

namespace qvn::update::testing {

using qvn::testing::mode_of;
using qvn::testing::read_bytes;
using qvn::testing::TempDir;
using qvn::testing::write_bytes;

// HOME set to a fresh directory for the scope of a test.
class ScopedHome {
 public:
  ScopedHome() {
    const char* old = std::getenv("HOME");
    if (old) old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path state() const { return dir_.path() / ".quorvel"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace qvn::update::testing
