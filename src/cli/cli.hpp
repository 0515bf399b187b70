// The command line: finds the command, the BBS folder and runs the command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

int cli_main(int argc, char** argv);
// Runs one command on its argument list (the process arguments after the
// program's name) and gives its exit status; failures are thrown.
int run_command(const std::vector<std::string>& args);

// The version line.
std::string version_line();

// The BBS folder: "-d"/"--dir" FOLDER, else KESTROVE_HOME, else ".".
std::filesystem::path bbs_folder(const std::vector<std::string>& args);
bool has_arg(const std::vector<std::string>& args, const std::string& word);
// Writes `prompt` without a line end, reads one line of standard input and
// returns it with white space removed at both ends.
std::string prompt_line(std::string_view prompt);

}  // namespace kestrove
