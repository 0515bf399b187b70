#include "commands.hpp"
#include "service.hpp"

namespace kestrove {

int cmd_service_run(const std::vector<std::string>& args) {
  service_run(args);
  return 0;
}

}  // namespace kestrove
