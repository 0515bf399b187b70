#include "commands.hpp"

namespace kestrove {

int cmd_render(const std::vector<std::string>& args) {
  if (args.size() < 2) throw Error("kestrove render FILE");
  throw not_in_build("render");
}

}  // namespace kestrove
