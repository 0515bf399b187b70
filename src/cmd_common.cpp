#include "commands.hpp"

namespace kestrove {

void open_command_data(DataCommand& c) { c.db = db_open(data_dir(c.config) / "kestrove.db"); }

Error not_in_build(std::string_view command) {
  return Error("the " + std::string(command) + " command is not available in this build");
}

}  // namespace kestrove
