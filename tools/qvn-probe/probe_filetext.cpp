// file-text NAME: the text of the file whose bytes come on stdin, on stdout; its read
// status on stderr as "status: <name>". sniff: the upload name for the bytes on stdin.
#include <cstdio>
#include <string>

#include "probe.hpp"
#include "qvnimbrel/filetext/filetext.hpp"

namespace {

// All of stdin, read in large blocks (attachments here go up to hundreds of MiB).
std::string read_all_stdin() {
  std::string data;
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) data.append(buffer, got);
  return data;
}

int file_text(const qvn::probe::Args& args) {
  if (args.size() != 1) return qvn::probe::usage_error("file-text NAME < bytes");
  const std::string bytes = read_all_stdin();
  const qvn::filetext::FileText result = qvn::filetext::extract_file_text(args[0], bytes);
  std::fwrite(result.text.data(), 1, result.text.size(), stdout);
  std::fflush(stdout);
  const std::string_view status = qvn::filetext::status_name(result.status);
  std::fprintf(stderr, "status: %.*s\n", static_cast<int>(status.size()), status.data());
  return 0;
}

int sniff(const qvn::probe::Args& args) {
  if (!args.empty()) return qvn::probe::usage_error("sniff < bytes");
  std::printf("%s\n", qvn::filetext::sniff_upload_name(read_all_stdin()).c_str());
  return 0;
}

qvn::probe::ProbeCommand file_text_command("file-text", "file-text NAME < BYTES", file_text);
qvn::probe::ProbeCommand sniff_command("sniff", "sniff < BYTES", sniff);

}  // namespace
