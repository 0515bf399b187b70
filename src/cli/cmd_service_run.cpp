#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/features.hpp"
#include "server/service.hpp"
#include "session/registry.hpp"

namespace kestrove {

int cmd_service_run(const std::vector<std::string>& args) {
  service_run(bbs_folder(args), server_tasks(build_features()));
  return 0;
}

}  // namespace kestrove
