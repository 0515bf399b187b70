#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "net/net.hpp"
#include "server/service.hpp"

namespace kestrove {

int cmd_service_run(const std::vector<std::string>& args) {
  service_run(bbs_folder(args), default_server_tasks());
  return 0;
}

}  // namespace kestrove
