#define _GNU_SOURCE
#include "tree_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef struct {
  dev_t dev;
  ino_t ino;
} file_id;

typedef struct {
  file_id* at;
  size_t count, capacity;
} id_list;

static bool id_of(int fd, file_id* id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

static bool same_id(file_id a, file_id b) {
  return a.dev == b.dev && a.ino == b.ino;
}

static bool push_id(id_list* list, file_id id) {
  if (list->count == list->capacity) {
    size_t capacity = list->capacity ? 2 * list->capacity : 64;
    file_id* grown = realloc(list->at, capacity * sizeof *grown);
    if (grown == NULL) return false;
    list->at = grown;
    list->capacity = capacity;
  }
  list->at[list->count++] = id;
  return true;
}

static bool holds_id(const id_list* list, file_id id) {
  for (size_t i = 0; i < list->count; ++i)
    if (same_id(list->at[i], id)) return true;
  return false;
}

bool same_mount(int parent, int child) {
  struct statx p, c;
  unsigned int mask = STATX_BASIC_STATS | STATX_MNT_ID;
  if (statx(parent, "", AT_EMPTY_PATH, mask, &p) == 0 &&
      statx(child, "", AT_EMPTY_PATH, mask, &c) == 0) {
    if ((c.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (c.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
      return false;
    if ((p.stx_mask & STATX_MNT_ID) != 0 && (c.stx_mask & STATX_MNT_ID) != 0)
      return p.stx_mnt_id == c.stx_mnt_id;
    return p.stx_dev_major == c.stx_dev_major && p.stx_dev_minor == c.stx_dev_minor;
  }
  /* Kernels before statx: only the device number tells. */
  struct stat ps, cs;
  return fstat(parent, &ps) == 0 && fstat(child, &cs) == 0 && ps.st_dev == cs.st_dev;
}

/* What one pass over a directory's entries did. */
typedef struct {
  int enter;    /* a directory below to empty first, or -1 */
  bool removed; /* something was removed */
  bool stays;   /* something could not be removed */
} pass_result;

/* One pass over the entries of the directory open at `cur`: every file, link and empty
 * directory is removed; the first directory that is not empty and may be entered (on the
 * same mount, not one that could not be emptied before) ends the pass, opened in `enter`.
 * `left` is the directory the walk has just emptied and come back from: if it still cannot
 * be removed (refilled meanwhile), it joins `kept` instead of being entered again. */
static pass_result remove_pass(int cur, id_list* kept, const file_id* left) {
  pass_result result = {.enter = -1, .removed = false, .stays = false};
  int fd = openat(cur, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = fd >= 0 ? fdopendir(fd) : NULL;
  if (entries == NULL) {
    if (fd >= 0) close(fd);
    result.stays = true;
    return result;
  }
  for (struct dirent* entry; result.enter < 0 && (entry = readdir(entries)) != NULL;) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    /* Unlinking never follows a link, and a mount point answers EBUSY. */
    if (unlinkat(cur, name, 0) == 0) {
      result.removed = true;
      continue;
    }
    if (errno == ENOENT) continue;
    if (errno != EISDIR) {
      result.stays = true;
      continue;
    }
    if (unlinkat(cur, name, AT_REMOVEDIR) == 0) {
      result.removed = true;
      continue;
    }
    if (errno == ENOENT) continue;
    if (errno != ENOTEMPTY && errno != EEXIST) {
      result.stays = true;
      continue;
    }
    int child = openat(cur, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    file_id id;
    if (child >= 0 && id_of(child, &id) && !holds_id(kept, id) && same_mount(cur, child)) {
      if (left == NULL || !same_id(id, *left)) {
        result.enter = child;
        continue;
      }
      push_id(kept, id);
    }
    if (child >= 0) close(child);
    result.stays = true;
  }
  closedir(entries);
  return result;
}

/* The tree is walked with one open directory at a time: the walk enters a directory below
 * and comes back through "..", checked against the directory it left, and passes over a
 * directory again until nothing more goes. Only the identities of the directories above the
 * current one, and of those that could not be emptied, are kept. */
bool empty_directory(int dir) {
  id_list above = {NULL, 0, 0}, kept = {NULL, 0, 0};
  file_id left;
  bool has_left = false, empty = false;
  int cur = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (cur >= 0) {
    pass_result pass;
    do pass = remove_pass(cur, &kept, has_left ? &left : NULL);
    while (pass.enter < 0 && pass.removed);
    file_id here;
    if (!id_of(cur, &here)) {
      if (pass.enter >= 0) close(pass.enter);
      break;
    }
    if (pass.enter >= 0) {
      if (!push_id(&above, here)) {
        close(pass.enter);
        break;
      }
      close(cur);
      cur = pass.enter;
      continue;
    }
    if (above.count == 0) {
      empty = !pass.stays;
      break;
    }
    int up = openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(cur);
    cur = up;
    file_id parent;
    /* A directory moved meanwhile leads elsewhere through "..": the walk stops there. */
    if (up < 0 || !id_of(up, &parent) || !same_id(parent, above.at[--above.count])) break;
    if (pass.stays) {
      if (!push_id(&kept, here)) break;
    } else {
      left = here;
      has_left = true;
    }
  }
  if (cur >= 0) close(cur);
  free(above.at);
  free(kept.at);
  return empty;
}
