// The command line: finds the command, the BBS folder and runs the command.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrove {

int cli_main(int argc, char** argv);

// The BBS folder: "-d"/"--dir" FOLDER, else KESTROVE_HOME, else ".".
std::filesystem::path bbs_folder(const std::vector<std::string>& args);
bool has_arg(const std::vector<std::string>& args, const std::string& word);

}  // namespace kestrove
