#include <iostream>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "base/error.hpp"
#include "config/theme.hpp"

namespace kestrove {

int cmd_theme(const std::vector<std::string>& args) {
  const std::filesystem::path folder = bbs_folder(args);
  const bool use = args.size() >= 2 && args[1] == "use";
  if (use && (args.size() < 3 || args[2].rfind("-", 0) == 0)) throw Error::usage("kestrove theme use NAME [-d FOLDER]");
  // After the usage: the list writes the built-in themes' files, so only a
  // board gets them.
  require_a_bbs(folder);
  if (use) {
    const std::string used = theme_use(folder, args[2]);
    std::cout << fmt::format(
        "The theme is now {}. A running BBS takes it at the next Configuration save, or restart it.\n", used);
    return 0;
  }
  try {
    ensure_builtin_theme(folder);
  } catch (const std::exception&) {
    // Listing still works from the built-in texts; the sysop is told why.
    std::cerr << "Note: the built-in theme's files could not be written: " << current_exception_error().joined()
              << "\n";
  }
  std::string in_use;
  try {
    in_use = theme_dir(folder, load_config(folder).main.bbs.theme).filename().string();
  } catch (const std::exception&) {
    // Settings that do not load mark no theme as the one in use, and say why.
    std::cerr << "Note: no theme is marked in use, as the settings do not load: "
              << current_exception_error().joined() << "\n";
  }
  for (const Theme& t : list_themes(folder))
    std::cout << fmt::format("{} {:<12} {}: {}\n", t.name == in_use ? "*" : " ", t.name, t.title, t.description);
  std::cout << "\nSwitch with: kestrove theme use NAME [-d FOLDER]   (* = in use)\n";
  return 0;
}

}  // namespace kestrove
