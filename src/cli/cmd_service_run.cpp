#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/features.hpp"
#include "rules/settings/start_notes.hpp"
#include "server/service.hpp"
#include "session/registry.hpp"

namespace kestrove {

int cmd_service_run(const std::vector<std::string>& args) {
  ServerTasks tasks = server_tasks(build_features());
  tasks.start_notes = settings_start_notes;
  service_run(bbs_folder(args), std::move(tasks));
  return 0;
}

}  // namespace kestrove
