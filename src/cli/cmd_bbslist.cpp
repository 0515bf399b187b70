#include <iostream>

#include "rules/bbslist/bbslist_command.hpp"
#include "cli/commands.hpp"

namespace kestrove {

int cmd_bbslist(DataCommand& c) {
  // The folder option is the entry's; the command sees the words after the
  // program name without it.
  std::vector<std::string> args;
  for (size_t i = 0; i < c.args.size(); ++i) {
    if ((c.args[i] == "-d" || c.args[i] == "--dir") && i + 1 < c.args.size()) {
      ++i;
      continue;
    }
    args.push_back(c.args[i]);
  }
  bbslist_command(args, c.config, c.db, std::cout);
  std::cout.flush();
  return 0;
}

}  // namespace kestrove
