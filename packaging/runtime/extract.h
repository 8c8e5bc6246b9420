/* Reading the AppDir out of the SquashFS image that follows the runtime. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Writes every entry of the image at `offset` in `fd` below `dest` (made if missing), with
 * the entries' permission bits; `announce` prints each path written. 0 on success; on a
 * failure it says why on stderr and returns -1. Entries never land outside `dest`: a name
 * "." or ".." is refused and nothing is written through a symbolic link. */
int extract_image(int fd, uint64_t offset, const char* dest, bool announce);

/* Removes `path` and everything below it, following no symbolic link. */
void remove_tree(const char* path);
