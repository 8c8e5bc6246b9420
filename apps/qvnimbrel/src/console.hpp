// Console output: whole lines to stdout or stderr. SIGPIPE is ignored process-wide, so a
// closed reader makes writes fail with EPIPE, which is not an error for us.
#pragma once

#include <string_view>

namespace qvn::cli {

void out_line(std::string_view line);
void err_line(std::string_view line);
// Raw text, no line feed added.
void out_text(std::string_view text);
void err_text(std::string_view text);
// "Quorvel Nimbrel — {action}"
void banner(std::string_view action);
void warning(std::string_view text);
void note(std::string_view text);
void error_line(std::string_view text);
void flush_console();

}  // namespace qvn::cli
