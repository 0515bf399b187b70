// Running unattended under the system's service manager, systemd: the unit
// kestrovebbs.service for one BBS folder, and "service-run", what the unit
// starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/run.hpp"

namespace kestrove {

inline constexpr std::string_view kServiceUnitName = "kestrovebbs.service";

// The folder the unit goes in: KESTROVE_UNIT_DIR when set (tests point it
// elsewhere), else /etc/systemd/system.
std::filesystem::path service_unit_dir();
// The systemctl program: KESTROVE_SYSTEMCTL when set (empty: none), else
// "systemctl" when it is on the PATH; empty when there is none.
std::string service_systemctl();

// One argument of an ExecStart line, quoted so systemd reads it back as is.
std::string systemd_quote(std::string_view arg);
// The unit that runs `exe service-run -d folder`.
std::string service_unit_text(const std::filesystem::path& exe, const std::filesystem::path& folder);

// "service install|remove": `action` is the second argument (empty when
// missing), `folder` the absolute BBS folder. Prints what was done.
void service_command(std::string_view action, const std::filesystem::path& folder);

// "service-run": only when systemd started the process (INVOCATION_ID set);
// runs the server until SIGTERM. A start-up failure is also written to
// logs/service-error.txt under the BBS folder, and is thrown.
void service_run(const std::filesystem::path& bbs_folder, ServerTasks tasks);

}  // namespace kestrove
