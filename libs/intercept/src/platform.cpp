/*
 * Platform::current captures the process environment and uid once. get and home then read that
 * captured copy, never the live environment.
 */
#include "qvnimbrel/intercept/platform.hpp"

#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/config/ports.hpp"

namespace qvn::intercept {

Platform Platform::current() {
  Platform p;
  p.env = qvn::current_environment();
  p.uid = qvn::config::current_uid();
  return p;
}

std::optional<std::string> Platform::get(const std::string& name) const {
  return qvn::env_get(env, name);
}

std::optional<std::filesystem::path> Platform::home() const {
  auto h = get("HOME");
  // An unset HOME and an empty HOME both give no path.
  if (!h || h->empty()) return std::nullopt;
  return std::filesystem::path(*h);
}

}  // namespace qvn::intercept
