#include "commands.hpp"

namespace kestrove {

int cmd_run(DataCommand&) {
  throw not_in_build("run");
}

}  // namespace kestrove
