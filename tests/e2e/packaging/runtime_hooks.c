/* Preloaded into the AppImage runtime by its safety test, to land an event inside a window
 * that the runtime must get through, every time rather than by luck:
 * - QVN_HOOK_MKDTEMP_DIR={dir}: after the first mkdtemp, writes the path it made into
 *   {dir}/made and waits until {dir}/go exists, so that the test can run another start (whose
 *   clean-up removes the fresh directory) or swap the image file meanwhile.
 * - QVN_HOOK_REAP_MARK={file}: right after waitpid reaped a child, SIGTERM is raised, as a
 *   signal arriving then would be; a kill() of the reaped pid after that is not sent on but
 *   written into {file}.
 * Both are taken from the environment at load and removed from it, so that AppRun and what
 * it runs are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t reaped_pid = 0;
static char pause_dir[2048];
static char reap_mark[4096];

static void take_setting(const char* name, char* into, size_t size) {
  const char* value = getenv(name);
  if (value != NULL) snprintf(into, size, "%s", value);
  unsetenv(name);
}

__attribute__((constructor)) static void take_settings(void) {
  take_setting("QVN_HOOK_MKDTEMP_DIR", pause_dir, sizeof pause_dir);
  take_setting("QVN_HOOK_REAP_MARK", reap_mark, sizeof reap_mark);
}

char* mkdtemp(char* pattern) {
  static int calls = 0;
  char* (*next)(char*) = (char* (*)(char*))dlsym(RTLD_NEXT, "mkdtemp");
  char* made = next(pattern);
  const char* dir = pause_dir;
  if (made == NULL || dir[0] == '\0' || calls++ > 0) return made;
  int err = errno;
  char path[4096];
  snprintf(path, sizeof path, "%s/made.part", dir);
  FILE* out = fopen(path, "we");
  if (out != NULL) {
    fputs(made, out);
    fclose(out);
    char done[4096];
    snprintf(done, sizeof done, "%s/made", dir);
    rename(path, done);
  }
  snprintf(path, sizeof path, "%s/go", dir);
  struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 6000 && access(path, F_OK) != 0; ++i) nanosleep(&pause, NULL);
  errno = err;
  return made;
}

pid_t waitpid(pid_t pid, int* status, int options) {
  pid_t (*next)(pid_t, int*, int) = (pid_t(*)(pid_t, int*, int))dlsym(RTLD_NEXT, "waitpid");
  pid_t got = next(pid, status, options);
  if (got > 0 && reap_mark[0] != '\0' && reaped_pid == 0) {
    reaped_pid = got;
    raise(SIGTERM);
  }
  return got;
}

/* Called from the runtime's signal handler: only async-signal-safe calls here. */
int kill(pid_t pid, int sig) {
  if (reaped_pid != 0 && pid == reaped_pid) {
    int fd = open(reap_mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, "killed a reaped pid\n", 20);
      close(fd);
    }
    return 0;
  }
  return (int)syscall(SYS_kill, pid, sig);
}
