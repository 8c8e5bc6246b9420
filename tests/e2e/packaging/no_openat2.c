/* Preloaded into the AppImage runtime by its safety test: the openat2 system call answers
 * ENOSYS, as on kernels before 5.6 and under container filters that do not know it, so that
 * the runtime's walk of O_NOFOLLOW descriptors is what resolves the image's directories. The
 * first refusal creates the file named by QVN_NO_OPENAT2_MARK, so the test knows the call
 * was made and refused. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_openat2) {
    const char* mark = getenv("QVN_NO_OPENAT2_MARK");
    if (mark != NULL) {
      int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    errno = ENOSYS;
    return -1;
  }
  long (*next)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
