// The commands of the command line, one function each in a file of its own
// (cmd_<name>.cpp); the entry (cli.cpp) matches the first argument and hands
// the command over with a single call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "base/error.hpp"

namespace kestrove {

// What a command on the common road gets: its arguments, the loaded
// settings of the BBS folder and the database, opened by open_command_data.
struct DataCommand {
  const std::vector<std::string>& args;
  std::filesystem::path folder;  // the BBS folder as given
  const Config& config;
  Db db;
};

// The second step of the common road, after the settings: opens the
// database at the data folder (kestrove.db). Its failure ends the program.
void open_command_data(DataCommand& c);

// The words of a command line: the arguments that do not begin with "-",
// in order, without the folder that follows the first "-d"/"--dir" (taken
// out by its position, so a word that happens to equal the folder stays).
std::vector<std::string> command_words(const std::vector<std::string>& args);

// Commands that need neither the settings nor the database.
int cmd_init(const std::vector<std::string>& args);
int cmd_theme(const std::vector<std::string>& args);
int cmd_render(const std::vector<std::string>& args);
int cmd_service(const std::vector<std::string>& args);
int cmd_service_run(const std::vector<std::string>& args);

// Commands on the common road.
int cmd_run(DataCommand& c);
int cmd_check(DataCommand& c);
int cmd_user(DataCommand& c);
int cmd_import_roda(DataCommand& c);
int cmd_ftn(DataCommand& c);
int cmd_qwk(DataCommand& c);
int cmd_bbslist(DataCommand& c);

}  // namespace kestrove
