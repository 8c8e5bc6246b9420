/*
 * Tells whether a file owner is the process's effective user, never counting the kernel's overflow
 * uid, which stands for ids that cannot be mapped.
 */
#include "qvnimbrel/base/own_user.hpp"

#include <unistd.h>

#include <charconv>
#include <string>

#include "qvnimbrel/base/files.hpp"

namespace qvn {

uid_t overflow_uid() {
  // Read once; 65534 stays when the file is unreadable or not one plain number.
  static const uid_t id = [] {
    uid_t value = 65534;
    auto text = read_file("/proc/sys/kernel/overflowuid", 64);
    if (!text) return value;
    std::string digits = std::move(text).value();
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.pop_back();
    uid_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      value = parsed;
    }
    return value;
  }();
  return id;
}

bool is_own_user(uid_t owner) {
  return owner == ::geteuid() && owner != overflow_uid();
}

}  // namespace qvn
