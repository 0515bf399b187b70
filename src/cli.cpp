#include "cli.hpp"

#include <cstdlib>
#include <iostream>

#include "error.hpp"

namespace kestrove {

std::filesystem::path bbs_folder(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-d" || args[i] == "--dir") {
      if (i + 1 < args.size()) return args[i + 1];
      break;
    }
  }
  if (const char* home = std::getenv("KESTROVE_HOME")) return home;
  return ".";
}

bool has_arg(const std::vector<std::string>& args, const std::string& word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

int cli_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && (args[0] == "version" || args[0] == "-V" || args[0] == "--version")) {
      std::cout << "kestrove " KESTROVE_VERSION "\n";
      return 0;
    }
    throw Error("not built yet");
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << error_report(to_error(e));
    return 1;
  }
}

}  // namespace kestrove
