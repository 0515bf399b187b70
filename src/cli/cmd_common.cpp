#include "cli/commands.hpp"

namespace kestrove {

void open_command_data(DataCommand& c) { c.db = db_open(data_dir(c.config) / "kestrove.db"); }

std::vector<std::string> command_words(const std::vector<std::string>& args) {
  size_t folder_at = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-d" || args[i] == "--dir") {
      folder_at = i + 1;
      break;
    }
  }
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == folder_at) continue;
    if (!args[i].empty() && args[i][0] == '-') continue;
    words.push_back(args[i]);
  }
  return words;
}

}  // namespace kestrove
