/* Removing a run's directory tree: relative to directory descriptors, so that a tree whose
 * absolute path is longer than PATH_MAX goes as well, without following a symbolic link and
 * without ever removing anything through a mount. */
#pragma once

#include <stdbool.h>

/* True when the directory open at `child` lies on the same mount as the directory open at
 * `parent` and is not the root of a mount: a bind mount of the same file system has the same
 * device number, so mount ids (or the mount-root attribute) tell it, where the kernel gives
 * them. */
bool same_mount(int parent, int child);

/* Removes everything below the directory open at `dir` (the descriptor stays open and its
 * position is not used), entering no symbolic link and no mount: a mount found below, and
 * the directories that hold it, stay. It uses a fixed number of descriptors and no recursion
 * whatever the depth. True when the directory is empty at the end. */
bool empty_directory(int dir);
