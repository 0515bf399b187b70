// Starting DOSBox (or DOSBox-X) for DOS programs: which program, and the
// arguments that run one configuration file and exit. Shared by the door
// runner and the DOS events of the scheduler.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace kestrove {

// "-conf FILE", then "-nolog -nomenu -fastlaunch -exit" for DOSBox-X, else
// "-noconsole -exit".
std::vector<std::string> dosbox_args(std::string_view program, const std::string& conf_file);
// True when the lower-case program name contains "dosbox-x".
bool is_dosbox_x(std::string_view program);
// The program to start for [dosbox] program: the setting itself, except
// that the built-in default (a Windows path) that does not exist here gives
// dosbox-x, then dosbox, found on the PATH; and the bare name "dosbox-x"
// (what a new folder's settings say) gives dosbox when only that is there.
std::string dosbox_program(const Dosbox& d);
// The DOS path of a host folder under the folder mounted as E: a backslash,
// then the part below with "\" between; a backslash alone when the folder
// is not under it.
std::string dos_drive_path(const std::filesystem::path& drive_root, const std::filesystem::path& folder);

}  // namespace kestrove
