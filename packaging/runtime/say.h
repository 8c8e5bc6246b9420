/* What the runtime tells the user. Every path and name it prints (the image's own path,
 * TMPDIR, the run's directory, the image's entries) may hold any byte but NUL, so all of them
 * go through one escape: a name can neither hide itself nor drive the terminal. */
#pragma once

#include <stddef.h>
#include <stdio.h>

/* Writes `size` bytes of `text` with printable ASCII as it is and every other byte (and the
 * backslash) as \xHH. */
void print_escaped(FILE* out, const char* text, size_t size);

/* Writes "AppImage: " and `format` to stderr as one line (the newline is added), each "%s"
 * replaced by its argument escaped with print_escaped, and each "%.*s" by that many bytes
 * (a NUL among them too), escaped the same way. Nothing else is understood: the fixed texts
 * and strerror()'s are printable, so escaping every argument changes only paths and names. */
void say(const char* format, ...);
