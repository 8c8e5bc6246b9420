/* The folder a run's directory is made in (TMPDIR, else /tmp), and why one is refused. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

/* The id that stands, in a user namespace, for every user the namespace does not map
 * (/proc/sys/kernel/overflowuid, 65534 when it cannot be read). A folder owned by it may be
 * anyone's; a run that itself has this id cannot tell its own folders from another user's. */
uid_t overflow_uid(void);

/* Opens the folder at `path` for a run's directory. It must be an absolute path to a folder
 * this user may list, write and enter, whose paths with the run's below it fit in PATH_MAX,
 * and which no other user can change: the folder and every folder above it belong to this
 * user or to root (never to the overflow id) and are writable by nobody else unless they
 * are sticky (as /tmp is). Otherwise another user could rename the fresh run directory and
 * put one of theirs in its place, whose AppRun the run would start. All of it is checked on
 * the folder opened, and the folders above it as reached from it, not by looking the path
 * up again. The descriptor, with the opened folder's own path (without links, which another
 * user might change) written into `real`; or -1 with the reason written into `why`.
 * `longest_below` is the length of the longest path the run uses below the folder. */
int open_temp_folder(const char* path, size_t longest_below, char* real, size_t real_size,
                     char* why, size_t why_size);
