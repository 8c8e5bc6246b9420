#define _GNU_SOURCE
#include "run_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tree_removal.h"

/* mkdtemp's pattern: this prefix and six characters of its own. Runtimes that took no lock
 * named their directories without the dash; nothing tells whether such a run is over (an
 * older copy of Quorvel may still be running from it), so they are left alone. */
static const char run_prefix[] = ".mount_Quorvel-";
enum { run_suffix_length = 6 };

static bool is_run_name(const char* name) {
  return strncmp(name, run_prefix, sizeof run_prefix - 1) == 0 &&
         strlen(name) == sizeof run_prefix - 1 + run_suffix_length;
}

int make_run_directory(const char* tmp, char* dir, size_t size) {
  /* Another start's clean-up may find the new directory before its lock is taken: it then
   * holds the lock itself and removes the directory (gone before it could be opened, or
   * opened but locked by the other start), and this run makes another one. */
  for (int attempt = 0; attempt < 8; ++attempt) {
    if ((size_t)snprintf(dir, size, "%s/%sXXXXXX", tmp, run_prefix) >= size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    /* mkdtemp makes the directory with mode 0700: nobody else can reach what it will hold. */
    if (mkdtemp(dir) == NULL) return -1;
    int lock = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    struct stat held, now;
    if (flock(lock, LOCK_EX | LOCK_NB) == 0 && fstat(lock, &held) == 0 && lstat(dir, &now) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino)
      return lock;
    close(lock);
  }
  errno = EAGAIN;
  return -1;
}

size_t run_directory_length(void) {
  return 1 + sizeof run_prefix - 1 + run_suffix_length;
}

/* True when a process this user may look at runs a program from below `dir`: a runtime
 * killed on its own leaves its AppRun (the shell, or a proxy it started) running from the
 * directory, and removing the files under it would break its next start of the agent. */
static bool program_runs_from(const char* dir) {
  char real[4096];
  if (realpath(dir, real) == NULL) return false;
  DIR* proc = opendir("/proc");
  if (proc == NULL) return false;
  size_t len = strlen(real);
  bool found = false;
  for (struct dirent* entry; !found && (entry = readdir(proc)) != NULL;) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char link[sizeof entry->d_name + 16], exe[4096];
    snprintf(link, sizeof link, "/proc/%s/exe", entry->d_name);
    ssize_t n = readlink(link, exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    found = (size_t)n > len && strncmp(exe, real, len) == 0 && exe[len] == '/';
  }
  closedir(proc);
  return found;
}

void remove_finished_runs(int folder_fd, const char* tmp) {
  /* A description of its own, so that the listing's position is this function's alone. */
  int listed = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* folder = fdopendir(listed);
  if (folder == NULL) {
    close(listed);
    return;
  }
  uid_t me = getuid();
  for (struct dirent* entry; (entry = readdir(folder)) != NULL;) {
    if (!is_run_name(entry->d_name)) continue;
    struct stat st;
    if (fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != me)
      continue;
    int lock = openat(folder_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0) continue;
    /* Only a real directory of this user's on the folder's own mount: a mount point (a run
     * mounted with FUSE whose mount outlived it, or anything bound there, even from the same
     * file system) is never emptied through its mount. The directory that was opened is the
     * one tested, so nothing can be mounted there in between. */
    struct stat opened;
    if (fstat(lock, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
        same_mount(folder_fd, lock) && flock(lock, LOCK_EX | LOCK_NB) == 0) {
      char path[4096];
      if ((size_t)snprintf(path, sizeof path, "%s/%s", tmp, entry->d_name) < sizeof path &&
          !program_runs_from(path) && empty_directory(lock))
        unlinkat(folder_fd, entry->d_name, AT_REMOVEDIR);
    }
    close(lock);
  }
  closedir(folder);
}
