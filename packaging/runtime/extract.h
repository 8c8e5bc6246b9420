/* Reading the AppDir out of the SquashFS image that follows the runtime. */
#pragma once

#include <signal.h>
#include <stdbool.h>
#include <stdint.h>

/* Writes every entry of the image at `offset` in `fd` below `dest` (made if missing), with
 * the entries' permission bits; `announce` prints each path written. 0 on success; on a
 * failure it says why on stderr and returns -1, and it returns -1 without a word as soon as
 * `*stop` (when given) is set. Entries never land outside `dest`: an entry whose own name is
 * empty, "." or ".." or holds a "/" stops the extraction, every directory on the way is
 * resolved beneath `dest` without following a symbolic link, and a link or file found where
 * a directory of the image goes is replaced. Names are printed with control bytes escaped;
 * after a failure errno tells why (ENOSPC for a full folder). */
int extract_image(int fd, uint64_t offset, const char* dest, bool announce,
                  const volatile sig_atomic_t* stop);

/* The length of the longest path below the image's root (as "usr/bin/program", without a
 * leading "/"), found by walking the image's directories without writing anything: a run
 * checks before it unpacks or mounts the image that its folder leaves room for every path.
 * 0 on success; -1 after saying on stderr that the image cannot be read. */
int longest_image_path(int fd, uint64_t offset, size_t* longest);
