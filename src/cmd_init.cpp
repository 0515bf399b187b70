#include "commands.hpp"

namespace kestrove {

int cmd_init(const std::vector<std::string>& args) {
  if (args.size() < 2) throw Error("kestrove init FOLDER");
  throw not_in_build("init");
}

}  // namespace kestrove
