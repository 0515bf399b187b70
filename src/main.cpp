// The `kestrove` executable: the command line entry.
#include "cli.hpp"

int main(int argc, char** argv) { return kestrove::cli_main(argc, argv); }
