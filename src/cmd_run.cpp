#include "commands.hpp"
#include "server_run.hpp"

namespace kestrove {

int cmd_run(DataCommand& c) {
  run_server(c.config, std::move(c.db), std::nullopt);
  return 0;
}

}  // namespace kestrove
