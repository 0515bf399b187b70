// "check": reports on the settings files. Reaching it means the settings
// loaded and passed their own checks.
#include <fmt/format.h>

#include <iostream>

#include "commands.hpp"
#include "menus.hpp"

namespace kestrove {

namespace {

// The reports of the subsystems that read files of their own, in this
// order: the theme, ftn.toml, qwk.toml, then the problems the cross-file
// check of the settings editor finds ("Problem: " lines). Each adds its
// lines here as it joins the build.
void check_reports(const Config& config, std::ostream& out) {
  // The menus' part of the cross-file check.
  for (const auto& problem : menus_check_problems(config)) out << "Problem: " << problem << "\n";
}

}  // namespace

int cmd_check(DataCommand& c) {
  size_t areas = 0, doors = 0;
  for (const auto& g : c.config.groups) areas += g.area.size();
  for (const auto& s : c.config.door_sections) doors += s.door.size();
  std::cout << fmt::format("Settings OK: {} message areas, {} file areas, {} doors.\n", areas,
                           c.config.file_areas.size(), doors);
  check_reports(c.config, std::cout);
  return 0;
}

}  // namespace kestrove
