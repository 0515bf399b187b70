// Themes: the look of the whole BBS. A theme is a folder themes/NAME of the
// BBS folder with a theme.toml (title, description, colour maps) and maybe a
// screens folder of its own. Five themes are built in and written into the
// BBS folder when missing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/palette.hpp"
#include "config/styles.hpp"

namespace kestrove {

// A loaded theme. `palette` holds the colour maps in the terminal's palette
// form (the colour asked for -> the colour written).
struct Theme {
  std::string name;
  std::string title;
  std::string description;
  ThemePalette palette;
  bool recolour_screens = false;
  TermStyles styles = standard_styles();  // the house styles unless the theme maps them
  bool operator==(const Theme&) const = default;
};

// 1 to 30 ASCII letters, digits, "-" and "_".
bool valid_theme_name(std::string_view name);

// The colour number (0 black ... 7 white) of a colour name, matched without
// regard to case and white space around it.
std::optional<uint8_t> colour_from_name(std::string_view text);

// A theme's place among the built-ins for sorting (kestrove 0, tarnawilla 1,
// outback 2, amber 3, green 4, any other 255), with the name.
std::pair<uint8_t, std::string> builtin_theme_from_name(std::string_view name);

// The built-in text of themes/NAME/theme.toml, or nothing.
std::optional<std::string_view> builtin_theme_text(std::string_view name);

// Parses a theme.toml for the named theme and checks its colours.
Theme read_theme_file(std::string_view name, std::string_view text);

// The theme named by [bbs] theme; an empty name gives the empty theme.
Theme load_theme(const Config& config);

// The folder themes/NAME of a BBS folder: the exact name, else one that
// matches it without regard to case (the exact path when none does).
std::filesystem::path theme_dir(const std::filesystem::path& folder, std::string_view name);

// The active theme's screens folder, or nothing (no theme, a bad name, or
// no such folder).
std::optional<std::filesystem::path> theme_folder(const Config& config);

// Writes every file of the built-in themes that does not exist yet into the
// BBS folder (which must exist); the first failure is thrown. Gives the
// files written, as paths within the BBS folder.
std::vector<std::string> ensure_builtin_theme(const std::filesystem::path& folder);

// The themes of a BBS folder and the built-ins it does not shadow: the
// built-ins first in their fixed order, then the others by name.
std::vector<Theme> list_themes(const std::filesystem::path& folder);

// Makes the named theme the active one: writes [bbs] theme of kestrove.toml,
// keeping everything else in the file. Gives the name written, as the
// theme's folder spells it.
std::string theme_use(const std::filesystem::path& folder, std::string_view name);

}  // namespace kestrove
