#define _GNU_SOURCE
#include "extract.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The library's configuration header sets its own _POSIX_C_SOURCE; every system header this
// file needs is already in.
#undef _POSIX_C_SOURCE
#include <squashfuse.h>

static int extract_fail(const char* what, const char* path, int err) {
  fprintf(stderr, "AppImage: %s %s%s%s\n", what, path, err ? ": " : "", err ? strerror(err) : "");
  return -1;
}

/* True when every component of the relative path is a usable name. */
static bool safe_relative(const char* path) {
  if (path[0] == '/' || path[0] == '\0') return false;
  for (const char* p = path; *p;) {
    const char* slash = strchr(p, '/');
    size_t len = slash ? (size_t)(slash - p) : strlen(p);
    if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
      return false;
    p += len + (slash ? 1 : 0);
  }
  return true;
}

static int write_file(sqfs* fs, sqfs_inode* inode, int dirfd, const char* path, mode_t mode) {
  /* A file or link left there earlier (by an earlier extraction) is replaced, not written
   * through. */
  if (unlinkat(dirfd, path, 0) != 0 && errno != ENOENT && errno != EISDIR)
    return extract_fail("cannot replace", path, errno);
  int out = openat(dirfd, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return extract_fail("cannot create", path, errno);
  static char buffer[1 << 17];
  sqfs_off_t size = (sqfs_off_t)inode->xtra.reg.file_size;
  for (sqfs_off_t at = 0; at < size;) {
    sqfs_off_t n = size - at < (sqfs_off_t)sizeof buffer ? size - at : (sqfs_off_t)sizeof buffer;
    if (sqfs_read_range(fs, inode, at, &n, buffer) != SQFS_OK || n <= 0) {
      close(out);
      return extract_fail("cannot read from the image:", path, 0);
    }
    for (sqfs_off_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, (size_t)(n - done));
      if (w < 0) {
        int err = errno;
        close(out);
        return extract_fail("cannot write", path, err);
      }
      done += w;
    }
    at += n;
  }
  if (fchmod(out, mode) != 0 || close(out) != 0) return extract_fail("cannot write", path, errno);
  return 0;
}

int extract_image(int fd, uint64_t offset, const char* dest, bool announce) {
  if (mkdir(dest, 0755) != 0 && errno != EEXIST) return extract_fail("cannot make", dest, errno);
  int dirfd = open(dest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return extract_fail("cannot open", dest, errno);
  sqfs fs;
  if (sqfs_init(&fs, fd, (size_t)offset) != SQFS_OK) {
    close(dirfd);
    return extract_fail("cannot read the image in", "this file", 0);
  }
  sqfs_traverse trv;
  int rc = 0;
  if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
    rc = extract_fail("cannot read the image in", "this file", 0);
  }
  sqfs_err err = SQFS_OK;
  while (rc == 0 && sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    const char* path = trv.path;
    if (!safe_relative(path)) {
      rc = extract_fail("refusing the entry", path, 0);
      break;
    }
    sqfs_inode inode;
    if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) {
      rc = extract_fail("cannot read the image's entry", path, 0);
      break;
    }
    mode_t mode = inode.base.mode & 07777 & ~(mode_t)(S_ISUID | S_ISGID);
    if (announce) printf("%s/%s\n", dest, path);
    if (S_ISDIR(inode.base.mode)) {
      if (mkdirat(dirfd, path, mode | 0700) != 0 && errno != EEXIST) {
        rc = extract_fail("cannot make", path, errno);
      }
    } else if (S_ISREG(inode.base.mode)) {
      rc = write_file(&fs, &inode, dirfd, path, mode);
    } else if (S_ISLNK(inode.base.mode)) {
      char target[PATH_MAX];
      size_t size = sizeof target;
      if (sqfs_readlink(&fs, &inode, target, &size) != SQFS_OK) {
        rc = extract_fail("cannot read the link", path, 0);
      } else if ((unlinkat(dirfd, path, 0) != 0 && errno != ENOENT) ||
                 symlinkat(target, dirfd, path) != 0) {
        rc = extract_fail("cannot make the link", path, errno);
      }
    }
    /* Devices, pipes and sockets have no place in an AppDir and are skipped. */
  }
  if (rc == 0 && err != SQFS_OK) rc = extract_fail("cannot read the image in", "this file", 0);
  sqfs_traverse_close(&trv);
  sqfs_destroy(&fs);
  close(dirfd);
  return rc;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)ftw;
  if (flag == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

void remove_tree(const char* path) {
  nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
