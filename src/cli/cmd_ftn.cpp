#include "cli/commands.hpp"

namespace kestrove {

int cmd_ftn(DataCommand&) {
  throw not_in_build("ftn");
}

}  // namespace kestrove
