// A menu drawn for a caller when it has no screen file of its own: the box
// of its items and its default prompt, as the terminal shows them and the
// web menu editor previews them and writes them out as a screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules/settings/menus.hpp"

namespace kestrove {

// The items a caller may see listed: the hidden ones left out.
std::vector<MenuItem> visible_menu_items(const std::vector<MenuItem>& items);
// The title as shown: `title` when it is not blank, else `code`.
std::string_view menu_display_title(const Menu& m);
// The menu drawn as a box of key and description cells, one or two columns,
// fitted to `width` (held to 40..80). Ctrl-A coded, CR LF line ends.
std::string render_menu_box(const Menu& m, const std::vector<MenuItem>& items, uint16_t width);
// A menu's default prompt.
std::string menu_title_text(const Menu& m);
// What who's online says of a caller at the menu: "at the TITLE menu", the
// last word left out when the title ends in the word "menu" already.
std::string menu_activity_text(const Menu& m);

}  // namespace kestrove
