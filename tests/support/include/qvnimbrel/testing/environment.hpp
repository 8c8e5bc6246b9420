// Environment variables set or removed for the scope of a test and restored at its end, and
// HOME in a fresh directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "qvnimbrel/testing/files.hpp"

namespace qvn::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME in a fresh directory for the life of the object, with XDG_CONFIG_HOME unset so that
// the configuration directory lies under it too.
class ScopedHome {
 public:
  ScopedHome() {
    env_.set("HOME", dir_.path().string());
    env_.unset("XDG_CONFIG_HOME");
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path state() const { return dir_.path() / ".quorvel"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace qvn::testing
