// Whether a path is there, read so that a path that cannot be looked at is never taken for
// one that is gone: what cannot be seen may still be trusted, or still hold a database.
#pragma once

#include <filesystem>
#include <string>

namespace qvn::intercept {

// Nothing there to read: the path, or a folder on the way to it, does not exist. Every other
// failure leaves it unknown.
bool is_absent(int os_code);

struct Presence {
  bool present = false;
  int error = 0;  // set when the path could not be looked at: it may be there

  bool absent() const { return !present && error == 0; }
  bool unknown() const { return error != 0; }
  // "{path} could not be checked ({error})", for a Presence that is unknown.
  std::string unknown_text(const std::filesystem::path& path) const;
};

// What stat says of `path` (links followed, as every reader of it follows them).
Presence look_for(const std::filesystem::path& path);

}  // namespace qvn::intercept
