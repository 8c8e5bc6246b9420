#define _GNU_SOURCE
#include "temp_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The path of the folder open at `fd`, as the kernel knows it: links resolved. */
static bool path_of(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size);
  if (n < 0) return false;
  if ((size_t)n >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  out[n] = '\0';
  return true;
}

uid_t overflow_uid(void) {
  uid_t id = 65534;
  int fd = open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return id;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return id;
  text[n] = '\0';
  char* end;
  unsigned long value = strtoul(text, &end, 10);
  if (end != text && (*end == '\n' || *end == '\0')) id = (uid_t)value;
  return id;
}

/* Whether a user other than this one and root can rename or remove what the folder holds.
 * An owner that the user namespace does not map reads as the overflow id, whoever it really
 * is (another user, or root outside): it is never taken for this user or for root. */
static bool others_can_change(const struct stat* st, uid_t me, uid_t unmapped) {
  if (st->st_uid == unmapped) return true;
  if (st->st_uid != me && st->st_uid != 0) return true;
  return (st->st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st->st_mode & S_ISVTX) == 0;
}

/* Checks the folder open at `fd` and every folder above it, reached through "..", which
 * also crosses mounts. True when no other user can change any of them; otherwise the reason
 * is in `why`. */
static bool safe_from_others(int fd, char* why, size_t why_size) {
  uid_t me = geteuid();
  uid_t unmapped = overflow_uid();
  int cur = openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) {
    snprintf(why, why_size, "%s", strerror(errno));
    return false;
  }
  for (bool first = true;; first = false) {
    struct stat st;
    if (fstat(cur, &st) != 0) {
      snprintf(why, why_size, "%s", strerror(errno));
      close(cur);
      return false;
    }
    if (others_can_change(&st, me, unmapped)) {
      char above[PATH_MAX];
      if (first)
        snprintf(why, why_size, "another user can change it");
      else if (path_of(cur, above, sizeof above))
        snprintf(why, why_size, "another user can change %s, a folder above it", above);
      else
        snprintf(why, why_size, "another user can change a folder above it");
      close(cur);
      return false;
    }
    int parent = openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat up;
    if (parent < 0 || fstat(parent, &up) != 0) {
      snprintf(why, why_size, "%s", strerror(errno));
      if (parent >= 0) close(parent);
      close(cur);
      return false;
    }
    close(cur);
    if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) {
      close(parent);
      return true;
    }
    cur = parent;
  }
}

int open_temp_folder(const char* path, size_t longest_below, char* real, size_t real_size,
                     char* why, size_t why_size) {
  if (path[0] != '/') {
    snprintf(why, why_size, "not an absolute path");
    return -1;
  }
  /* Opened for reading: the start-up clean-up lists it, and a folder it cannot list would
   * keep a killed run's files for good. */
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(why, why_size, "%s", strerror(errno));
    return -1;
  }
  const char* refused = NULL;
  if (faccessat(fd, ".", R_OK | W_OK | X_OK, 0) != 0)
    refused = strerror(errno);
  else if (!path_of(fd, real, real_size))
    refused = strerror(errno);
  else if (strlen(real) + longest_below >= PATH_MAX)
    refused = "its path is too long for the run's files";
  if (refused != NULL) {
    snprintf(why, why_size, "%s", refused);
    close(fd);
    return -1;
  }
  if (!safe_from_others(fd, why, why_size)) {
    close(fd);
    return -1;
  }
  return fd;
}
