#include <iostream>

#include "cli/commands.hpp"
#include "roda/import.hpp"

namespace kestrove {

int cmd_import_roda(DataCommand& c) {
  import_roda_command(c.args, c.config, c.db, std::cout);
  return 0;
}

}  // namespace kestrove
