// The `kestrove` executable: the command line entry.
#include <sys/stat.h>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  // The board's files hold passwords and other people's mail: what the
  // program makes is the owner's and its group's alone (0750 folders, 0640
  // files), as the service's own UMask sets it.
  ::umask(027);
  return kestrove::cli_main(argc, argv);
}
