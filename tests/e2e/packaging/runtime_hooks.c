/* Preloaded into the AppImage runtime by its safety test, to land an event inside a window
 * that the runtime must get through, every time rather than by luck:
 * QVN_HOOK_MKDTEMP_DIR={dir}: after the first mkdtemp, writes the path it made into
 *   {dir}/made and waits until {dir}/go exists, so that the test can run another start (whose
 *   clean-up removes the fresh directory) or swap the image file meanwhile.
 * It is taken from the environment at load and removed from it, so that AppRun and what it
 * runs are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char pause_dir[2048];

static void take_setting(const char* name, char* into, size_t size) {
  const char* value = getenv(name);
  if (value != NULL) snprintf(into, size, "%s", value);
  unsetenv(name);
}

__attribute__((constructor)) static void take_settings(void) {
  take_setting("QVN_HOOK_MKDTEMP_DIR", pause_dir, sizeof pause_dir);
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
