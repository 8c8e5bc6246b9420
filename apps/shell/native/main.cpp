#include "shell_run.hpp"

int main(int argc, char** argv) {
  qvn::shell::ShellOptions options;
  qvn::shell::run(argc, argv, options);
}
