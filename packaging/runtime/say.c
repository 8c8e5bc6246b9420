/*
 * Builds one "AppImage: " line in a memory stream and writes it to stderr. write_line copies the
 * format, passing each %s or %.*s argument through print_escaped. If the memory stream cannot be
 * opened, the line goes straight to stderr.
 */
#define _GNU_SOURCE
#include "say.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void print_escaped(FILE* out, const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = (unsigned char)text[i];
    /* The backslash is escaped too, so a name holding the text "\x1b" cannot pass for an escaped
       byte. */
    if (c >= 0x20 && c < 0x7f && c != '\\')
      fputc(c, out);
    else
      fprintf(out, "\\x%02x", c);
  }
}

static void write_line(FILE* out, const char* format, va_list args) {
  fputs("AppImage: ", out);
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      const char* text = va_arg(args, const char*);
      if (text == NULL) text = "(null)";
      print_escaped(out, text, strlen(text));
      /* Skips the 's'; the loop's own ++p then moves past it. */
      ++p;
    } else if (strncmp(p, "%.*s", 4) == 0) {
      int size = va_arg(args, int);
      const char* text = va_arg(args, const char*);
      /* A negative length prints nothing. */
      print_escaped(out, text, size > 0 ? (size_t)size : 0);
      /* Together with the loop's ++p, this passes all four characters of "%.*s". */
      p += 3;
    } else {
      fputc(*p, out);
    }
  }
  fputc('\n', out);
}

void say(const char* format, ...) {
  /* Built in memory and written at once: stderr is unbuffered, and a line written byte by
   * byte could mix with what AppRun or another start writes to the same terminal. */
  char* line = NULL;
  size_t size = 0;
  FILE* buffer = open_memstream(&line, &size);
  va_list args;
  va_start(args, format);
  write_line(buffer != NULL ? buffer : stderr, format, args);
  va_end(args);
  if (buffer == NULL) return;
  if (fclose(buffer) == 0) {
    /* Writes until the whole line is out, retrying after EINTR; any other error or a zero-byte
       write drops the rest. */
    for (size_t done = 0; done < size;) {
      ssize_t n = write(STDERR_FILENO, line + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += (size_t)n;
    }
  }
  free(line);
}
