#include "cli/commands.hpp"
#include "cli/features.hpp"
#include "server/run.hpp"
#include "session/registry.hpp"

namespace kestrove {

int cmd_run(DataCommand& c) {
  run_server(c.config, std::move(c.db), std::nullopt, server_tasks(build_features()));
  return 0;
}

}  // namespace kestrove
