#include <cerrno>
#include <cstring>
#include <string>

#include "qvnimbrel/base/result.hpp"

namespace qvn {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer to the message (which may not be buf).
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

Error Error::os(int code) {
  return Error(os_error_text(code), code);
}

Error Error::last_os() {
  return os(errno);
}

Error Error::with_context(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += message;
  return Error(std::move(text), os_code);
}

}  // namespace qvn
