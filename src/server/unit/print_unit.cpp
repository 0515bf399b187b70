// Writes the systemd unit for the Debian package at build time:
// kestrove_unit_text EXE FOLDER USER OUTPUT.
#include <fstream>
#include <iostream>

#include "server/service_unit.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: kestrove_unit_text EXE FOLDER USER OUTPUT\n";
    return 2;
  }
  const std::string text = kestrove::service_unit_text(argv[1], argv[2], argv[3]);
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "kestrove_unit_text: could not write " << argv[4] << "\n";
    return 1;
  }
  return 0;
}
