#include "cli/commands.hpp"

namespace kestrove {

int cmd_import_roda(DataCommand&) {
  throw not_in_build("import-roda");
}

}  // namespace kestrove
