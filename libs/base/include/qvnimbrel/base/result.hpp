// Errors as values: every operation that can fail returns Result<T>.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qvn {

// A failure with a full human-readable sentence. `os_code` keeps the errno of an
// operating-system failure (0 otherwise) so callers can tell ENOENT from EACCES.
struct Error {
  std::string message;
  int os_code = 0;

  Error() = default;
  explicit Error(std::string msg, int code = 0) : message(std::move(msg)), os_code(code) {}

  // "No such file or directory (os error 2)"
  static Error os(int code);
  // The current errno as an Error.
  static Error last_os();
  // Same error with context in front: "{context}: {message}".
  Error with_context(std::string_view context) const;
};

// The operating system's message for an errno followed by " (os error N)".
std::string os_error_text(int code);

// `E` is Error unless callers branch on the cause: then it is the operation's own error
// type, which carries the kind beside the text.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  E error_;
  bool ok_ = true;
};

inline Result<void> ok() {
  return {};
}

}  // namespace qvn
