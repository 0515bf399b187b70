#include "cli/commands.hpp"
#include "cli/features.hpp"
#include "rules/settings/start_notes.hpp"
#include "server/run.hpp"
#include "session/registry.hpp"

namespace kestrove {

int cmd_run(DataCommand& c) {
  ServerTasks tasks = server_tasks(build_features());
  tasks.start_notes = settings_start_notes;
  run_server(c.config, std::move(c.db), std::nullopt, std::move(tasks));
  return 0;
}

}  // namespace kestrove
