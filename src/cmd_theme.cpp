#include "commands.hpp"

namespace kestrove {

int cmd_theme(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "use") {
    if (args.size() < 3 || args[2].rfind("-", 0) == 0) throw Error("kestrove theme use NAME [-d FOLDER]");
    throw not_in_build("theme");
  }
  throw not_in_build("theme");
}

}  // namespace kestrove
