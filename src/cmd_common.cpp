#include "commands.hpp"

namespace kestrove {

void open_command_data(DataCommand&) {
  // The database opens here (data folder joined with "kestrove.db") once it
  // is part of the build; until then the common road ends with the settings.
}

Error not_in_build(std::string_view command) {
  return Error("the " + std::string(command) + " command is not available in this build");
}

}  // namespace kestrove
