// open() of the test binary: the real one, then the hook armed on this thread for the path.
// The fortified inline open() of <fcntl.h> would clash with this definition.
#undef _FORTIFY_SOURCE

#include "open_hook.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <utility>

namespace qvn::update::testing {
namespace {

thread_local std::string t_path;
thread_local std::function<void()> t_hook;

}  // namespace

void on_next_open(const std::filesystem::path& path, std::function<void()> hook) {
  t_path = path.string();
  t_hook = std::move(hook);
}

}  // namespace qvn::update::testing

extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const int fd = real(path, flags, mode);
  using namespace qvn::update::testing;
  if (t_hook && t_path == path) {
    const int saved = errno;
    auto hook = std::exchange(t_hook, nullptr);
    hook();
    errno = saved;
  }
  return fd;
}
