// Running unattended under the system's service manager, systemd: the unit
// kestrovebbs.service for one BBS folder, and "service-run", what the unit
// starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/run.hpp"
#include "server/service_unit.hpp"

namespace kestrove {

// The folder the unit goes in: KESTROVE_UNIT_DIR when set (tests point it
// elsewhere), else /etc/systemd/system.
std::filesystem::path service_unit_dir();
// The systemctl program: KESTROVE_SYSTEMCTL when set (empty: none), else
// "systemctl" when it is on the PATH; empty when there is none.
std::string service_systemctl();

// The user a unit for the folder runs as: the folder's owner, by name (by
// number when the system has no name for it); empty when root owns it.
std::string service_unit_user(const std::filesystem::path& folder);

// "service install|remove": `action` is the second argument (empty when
// missing), `folder` the absolute BBS folder. Prints what was done.
void service_command(std::string_view action, const std::filesystem::path& folder);

// "service-run": only when systemd started the process (INVOCATION_ID set);
// runs the server until SIGTERM. A start-up failure, and a start by hand
// (which names `kestrove run` instead), is also written to
// logs/service-error.txt under the BBS folder, and is thrown.
void service_run(const std::filesystem::path& bbs_folder, ServerTasks tasks);

}  // namespace kestrove
