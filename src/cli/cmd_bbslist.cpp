#include "cli/commands.hpp"

namespace kestrove {

int cmd_bbslist(DataCommand&) {
  throw not_in_build("bbslist");
}

}  // namespace kestrove
