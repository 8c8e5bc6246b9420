/*
 * Registers commands through the shared table, reads all of stdin, and hands argv to run_command,
 * which calls whichever command the static objects registered.
 */
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "probe.hpp"
#include "qvnimbrel/base/process.hpp"

namespace qvn::probe {

ProbeCommand::ProbeCommand(std::string name, std::string usage, Handler handler) {
  // The const-Args handler is stored as the table's mutable-Args handler type.
  probe_args::add_command(std::move(name), std::move(usage), std::move(handler));
}

std::string read_stdin() {
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    // An interrupted read is retried; end of input or any other error ends the loop and returns
    // what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace qvn::probe

int main(int argc, char** argv) {
  qvn::init_console();
  // Keeps iostream and C stdio output in order, since handlers mix std::cout with printf and
  // fwrite.
  std::ios::sync_with_stdio(true);
  return qvn::probe_args::run_command(argc, argv,
                                      "usage: qvn-probe COMMAND [ARGS...]\ncommands:\n");
}
