#include "cli/commands.hpp"
#include "net/net.hpp"
#include "server/run.hpp"

namespace kestrove {

int cmd_run(DataCommand& c) {
  run_server(c.config, std::move(c.db), std::nullopt, default_server_tasks());
  return 0;
}

}  // namespace kestrove
