#include "commands.hpp"

namespace kestrove {

int cmd_service_run(const std::vector<std::string>&) {
  throw not_in_build("service-run");
}

}  // namespace kestrove
