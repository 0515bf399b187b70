#include <sys/stat.h>

#include <iostream>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "config/ibol_config.hpp"
#include "cli/init.hpp"
#include "config/theme.hpp"

namespace kestrove {

namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int cmd_init(const std::vector<std::string>& args) {
  // An option where the folder goes is a forgotten folder, not a name for one.
  if (args.size() < 2 || args[1].starts_with("-")) throw Error::usage("kestrove init FOLDER");
  const std::filesystem::path folder = args[1];
  struct stat st;
  const bool existed = ::stat((folder / "kestrove.toml").c_str(), &st) == 0;
  const std::vector<std::string> written = init_folder(folder);

  std::optional<std::string> theme;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--theme") {
      if (i + 1 < args.size()) theme = args[i + 1];
      break;
    }
  }
  bool oneliners = has_arg(args, "--interbbs-oneliners");

  if (!existed) {
    if (has_arg(args, "--ask")) {
      std::cout << "Themes (the look of the whole BBS; change it later with `kestrove theme use NAME`):\n";
      std::vector<Theme> themes = list_themes(folder);
      for (size_t i = 0; i < themes.size(); ++i)
        std::cout << fmt::format("  {}. {} ({}): {}\n", i + 1, themes[i].title, themes[i].name, themes[i].description);
      std::string answer = prompt_line("Which theme [1]? ");
      size_t pick = 1;
      if (all_digits(answer) && answer.size() < 10) {
        size_t n = std::stoul(answer);
        if (n >= 1 && n <= themes.size()) pick = n;
      }
      theme = themes.empty() ? std::nullopt : std::optional<std::string>(themes[pick - 1].name);
      std::string yes = prompt_line(
          "Use the shared InterBBS oneliners wall (the one Synchronet BBSes use) instead of a wall of your own [y/N]? ");
      // The option or a yes: either chooses the shared wall.
      oneliners = oneliners || (!yes.empty() && (yes[0] == 'y' || yes[0] == 'Y'));
    }
    if (theme) {
      std::cout << fmt::format("Theme: {}.\n", theme_use(folder, *theme));
    }
    if (oneliners) {
      config_set_interbbs_oneliners(folder, true);
      std::cout << "Oneliners: the shared InterBBS wall.\n";
    }
  }
  const std::string f = folder.string();
  // Running it again only puts back what was missing; the files it wrote
  // are named before the usual closing lines.
  if (existed && !written.empty()) {
    std::cout << fmt::format("Wrote {} missing default file{}:\n", written.size(), written.size() == 1 ? "" : "s");
    for (const std::string& path : written) std::cout << "  " << path << "\n";
  }
  std::cout << fmt::format(
      "Made a new BBS in {}.\nNext: edit kestrove.toml, then `kestrove user add YOURNAME 99 -d {}` and `kestrove run -d {}`.\n",
      f, f, f);
  return 0;
}

}  // namespace kestrove
