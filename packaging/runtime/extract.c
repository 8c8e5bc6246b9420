#define _GNU_SOURCE
#include "extract.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The library's configuration header sets its own _POSIX_C_SOURCE; every system header this
// file needs is already in.
#undef _POSIX_C_SOURCE
#include <squashfuse.h>

#include "say.h"

/* Says on stderr what failed, with `path` escaped; -1 with errno left at `err`, so that the
 * caller can tell a full folder. */
static int extract_fail(const char* what, const char* path, int err) {
  if (err)
    say("%s %s: %s", what, path, strerror(err));
  else
    say("%s %s", what, path);
  errno = err;
  return -1;
}

/* An entry's own name is one path component: not empty, not "." or "..", and without a "/"
 * (or a NUL, which would cut the joined path short). Checking each name as it comes, rather
 * than the joined path, is what keeps "h/profile.txt" in one entry from passing as two. */
static bool usable_name(const char* name, size_t size) {
  if (size == 0 || (size == 1 && name[0] == '.') || (size == 2 && name[0] == '.' && name[1] == '.'))
    return false;
  return memchr(name, '/', size) == NULL && memchr(name, '\0', size) == NULL;
}

static int refuse_name(const char* name, size_t size) {
  say("the image holds an entry with an unusable name: %.*s",
      (int)(size < SQUASHFS_NAME_LEN ? size : SQUASHFS_NAME_LEN), name);
  errno = EINVAL;
  return -1;
}

/* A walk of the relative directory path from `root`, one component at a time, following no
 * symbolic link: what openat2's RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does on kernels that
 * have it. The components were checked as entry names, so none is "." or "..". */
static int walk_beneath(int root, const char* rel) {
  int cur = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char component[NAME_MAX + 1];
  for (const char* p = rel; cur >= 0 && *p;) {
    const char* slash = strchr(p, '/');
    size_t len = slash ? (size_t)(slash - p) : strlen(p);
    if (len == 0 || len > NAME_MAX) {
      close(cur);
      errno = EINVAL;
      return -1;
    }
    memcpy(component, p, len);
    component[len] = '\0';
    int next = openat(cur, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    close(cur);
    errno = err;
    cur = next;
    p += len + (slash ? 1 : 0);
  }
  return cur;
}

/* The directory at `rel` below `root`, resolved without leaving `root` and without following
 * a symbolic link anywhere on the way. */
static int open_beneath(int root, const char* rel) {
  static bool no_openat2 = false;
  if (!no_openat2) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, root, rel, &how, sizeof how);
    if (fd >= 0) return (int)fd;
    /* Older kernels lack the call; some container filters refuse it with EPERM. */
    if (errno != ENOSYS && errno != EPERM) return -1;
    no_openat2 = true;
  }
  return walk_beneath(root, rel);
}

/* The directory that holds the entry at `path` (relative to `root`), opened beneath `root`;
 * the entry's own name is left in `*name`. The last parent is kept open in `cache`, since an
 * image lists a directory's entries together. */
typedef struct {
  int fd;
  char path[PATH_MAX];
} parent_cache;

static int open_parent(int root, parent_cache* cache, const char* path, const char** name) {
  const char* slash = strrchr(path, '/');
  *name = slash ? slash + 1 : path;
  size_t len = slash ? (size_t)(slash - path) : 0;
  if (len >= sizeof cache->path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (len == 0) return root;
  if (cache->fd >= 0 && strlen(cache->path) == len && memcmp(cache->path, path, len) == 0)
    return cache->fd;
  if (cache->fd >= 0) close(cache->fd);
  memcpy(cache->path, path, len);
  cache->path[len] = '\0';
  cache->fd = open_beneath(root, cache->path);
  if (cache->fd < 0) cache->path[0] = '\0';
  return cache->fd;
}

/* A directory of the image at `name` in `parent`. A directory already there is kept; a
 * file or symbolic link there (left by an earlier extraction, or planted) is replaced, so
 * that nothing below it is written through it. */
static int make_directory(int parent, const char* name, const char* path, mode_t mode) {
  if (mkdirat(parent, name, mode | 0700) == 0) return 0;
  if (errno != EEXIST) return extract_fail("cannot make", path, errno);
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return extract_fail("cannot make", path, errno);
  if (S_ISDIR(st.st_mode)) return 0;
  if (unlinkat(parent, name, 0) != 0) return extract_fail("cannot replace", path, errno);
  if (mkdirat(parent, name, mode | 0700) != 0) return extract_fail("cannot make", path, errno);
  return 0;
}

static int write_file(sqfs* fs, sqfs_inode* inode, int dirfd, const char* name, const char* path,
                      mode_t mode, const volatile sig_atomic_t* stop) {
  /* A file or link left there earlier (by an earlier extraction) is replaced, not written
   * through. */
  if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT && errno != EISDIR)
    return extract_fail("cannot replace", path, errno);
  int out = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return extract_fail("cannot create", path, errno);
  static char buffer[1 << 17];
  sqfs_off_t size = (sqfs_off_t)inode->xtra.reg.file_size;
  for (sqfs_off_t at = 0; at < size;) {
    if (stop != NULL && *stop) {
      close(out);
      return -1;
    }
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

static int extract_entry(sqfs* fs, sqfs_traverse* trv, int root, parent_cache* cache,
                         const char* dest, bool announce, const volatile sig_atomic_t* stop) {
  const char* path = trv->path;
  sqfs_inode inode;
  if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&trv->entry)) != SQFS_OK)
    return extract_fail("cannot read the image's entry", path, 0);
  const char* name;
  int parent = open_parent(root, cache, path, &name);
  if (parent < 0) return extract_fail("cannot open the directory of", path, errno);
  mode_t mode = inode.base.mode & 07777 & ~(mode_t)(S_ISUID | S_ISGID);
  if (announce) {
    print_escaped(stdout, dest, strlen(dest));
    putchar('/');
    print_escaped(stdout, path, strlen(path));
    putchar('\n');
  }
  if (S_ISDIR(inode.base.mode)) return make_directory(parent, name, path, mode);
  if (S_ISREG(inode.base.mode)) return write_file(fs, &inode, parent, name, path, mode, stop);
  if (S_ISLNK(inode.base.mode)) {
    char target[PATH_MAX];
    size_t size = sizeof target;
    if (sqfs_readlink(fs, &inode, target, &size) != SQFS_OK)
      return extract_fail("cannot read the link", path, 0);
    if ((unlinkat(parent, name, 0) != 0 && errno != ENOENT) || symlinkat(target, parent, name) != 0)
      return extract_fail("cannot make the link", path, errno);
  }
  /* Devices, pipes and sockets have no place in an AppDir and are skipped. */
  return 0;
}

/* Opens the image at `offset` in `fd` and a walk over all its entries; false after saying
 * that the image cannot be read. */
static bool open_walk(int fd, uint64_t offset, sqfs* fs, sqfs_traverse* trv) {
  if (sqfs_init(fs, fd, (size_t)offset) != SQFS_OK) {
    extract_fail("cannot read the image in", "this file", 0);
    return false;
  }
  if (sqfs_traverse_open(trv, fs, sqfs_inode_root(fs)) != SQFS_OK) {
    sqfs_destroy(fs);
    extract_fail("cannot read the image in", "this file", 0);
    return false;
  }
  return true;
}

int longest_image_path(int fd, uint64_t offset, size_t* longest) {
  sqfs fs;
  sqfs_traverse trv;
  if (!open_walk(fd, offset, &fs, &trv)) return -1;
  size_t most = 0;
  sqfs_err err = SQFS_OK;
  while (sqfs_traverse_next(&trv, &err)) {
    if (!trv.dir_end && strlen(trv.path) > most) most = strlen(trv.path);
  }
  sqfs_traverse_close(&trv);
  sqfs_destroy(&fs);
  if (err != SQFS_OK) return extract_fail("cannot read the image in", "this file", 0);
  *longest = most;
  return 0;
}

int extract_image(int fd, uint64_t offset, const char* dest, bool announce,
                  const volatile sig_atomic_t* stop) {
  if (mkdir(dest, 0755) != 0 && errno != EEXIST) return extract_fail("cannot make", dest, errno);
  int root = open(dest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    int err = errno;
    struct stat st;
    if (lstat(dest, &st) == 0 && S_ISLNK(st.st_mode)) {
      say("cannot extract into %s: it is a symbolic link, not a folder; remove or rename it, "
          "then extract again",
          dest);
      errno = ENOTDIR;
      return -1;
    }
    return extract_fail("cannot open", dest, err);
  }
  sqfs fs;
  sqfs_traverse trv;
  if (!open_walk(fd, offset, &fs, &trv)) {
    close(root);
    errno = 0;
    return -1;
  }
  int rc = 0;
  parent_cache cache = {.fd = -1, .path = ""};
  sqfs_err err = SQFS_OK;
  while (rc == 0 && sqfs_traverse_next(&trv, &err)) {
    if (stop != NULL && *stop) {
      rc = -1;
      break;
    }
    if (trv.dir_end) continue;
    const char* name = sqfs_dentry_name(&trv.entry);
    size_t name_size = sqfs_dentry_name_size(&trv.entry);
    if (!usable_name(name, name_size)) {
      rc = refuse_name(name, name_size);
      break;
    }
    rc = extract_entry(&fs, &trv, root, &cache, dest, announce, stop);
  }
  if (rc == 0 && err != SQFS_OK) rc = extract_fail("cannot read the image in", "this file", 0);
  /* Why it failed outlives the clean-up. */
  int failure = errno;
  if (cache.fd >= 0) close(cache.fd);
  sqfs_traverse_close(&trv);
  sqfs_destroy(&fs);
  close(root);
  errno = failure;
  return rc;
}
