// The `kestrove` executable: the command line entry.
#include "cli/cli.hpp"

int main(int argc, char** argv) { return kestrove::cli_main(argc, argv); }
