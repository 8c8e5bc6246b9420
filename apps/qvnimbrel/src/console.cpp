/*
 * Small line and text writers over stdio. Every helper funnels into put, which writes, flushes and
 * clears the stream's error flag on each call. Output therefore appears in call order across
 * stdout and stderr, and a failed write does not carry over to later ones.
 */
#include "console.hpp"

#include <cstdio>
#include <string>

namespace qvn::cli {
namespace {

// Clearing the error indicator after each write keeps a failure such as EPIPE from a closed reader
// from staying set on the stream.
void put(std::FILE* f, std::string_view text, bool newline) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
  if (newline) std::fputc('\n', f);
  std::fflush(f);
  std::clearerr(f);
}

}  // namespace

void out_line(std::string_view line) {
  put(stdout, line, true);
}
void err_line(std::string_view line) {
  put(stderr, line, true);
}
void out_text(std::string_view text) {
  put(stdout, text, false);
}
void err_text(std::string_view text) {
  put(stderr, text, false);
}
void banner(std::string_view action) {
  out_line("Quorvel Nimbrel — " + std::string(action));
}
void warning(std::string_view text) {
  err_line("warning: " + std::string(text));
}
void note(std::string_view text) {
  err_line("note: " + std::string(text));
}
void error_line(std::string_view text) {
  err_line("error: " + std::string(text));
}
void flush_console() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace qvn::cli
