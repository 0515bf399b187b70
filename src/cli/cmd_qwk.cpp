#include "cli/commands.hpp"

namespace kestrove {

int cmd_qwk(DataCommand& c) {
  const auto& args = c.args;
  if (args.size() < 2 || args[1].rfind("-", 0) == 0) throw Error("kestrove qwk HUB");
  throw not_in_build("qwk");
}

}  // namespace kestrove
