#include "commands.hpp"

namespace kestrove {

int cmd_user(DataCommand&) {
  throw not_in_build("user");
}

}  // namespace kestrove
