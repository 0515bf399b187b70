#include "commands.hpp"

namespace kestrove {

int cmd_check(DataCommand&) {
  throw not_in_build("check");
}

}  // namespace kestrove
