// The sysop's own menus shown to a caller: the box drawn for a menu without
// a screen file, and the runner that shows menus and carries out the chosen
// item. The menus as data (actions, reading, the check) are rules/settings/menus.hpp.
//
// menus.toml is looked at afresh on every pass of the runner (cached_menus,
// on the blocking pool), so an edit shows at the caller's next menu.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "rules/settings/menus.hpp"
#include "session/menubox.hpp"

namespace kestrove {

struct Session;

// The generated box and the default prompt are session/menubox.hpp.

// ---- The runner --------------------------------------------------------------------

// The codes of the menus the caller has entered, first to current.
using MenuTrail = std::vector<std::string>;
MenuTrail menu_trail_start(std::string_view code);
// Back to an entry equal to `code` (ASCII letters without case), else on to it.
void menu_trail_go(MenuTrail& trail, std::string_view code);
// Drops the last entry; true when the trail is now empty.
bool menu_trail_back(MenuTrail& trail);

// The menu's items whose access the caller passes, hidden ones included.
std::vector<MenuItem> allowed_menu_items(Session& s, const Menu& m);
Menu clone_menu(const Menu& m);
MenuItem clone_menu_item(const MenuItem& i);

// menus.toml as it stands (cached_menus), from the blocking pool; a file
// that cannot be read or parsed fails as load_menus does.
boost::asio::awaitable<std::shared_ptr<const std::vector<Menu>>> menus_now(std::shared_ptr<const Config> c);

// Shows menus starting at `code` until the caller leaves them. True: the
// caller went back from the first menu (or the preview ended); false: the
// call is to end. `preview` hands over menus being edited: then nothing
// runs and the caller moves only between those menus.
boost::asio::awaitable<bool> run_menu(Session& s, std::string code,
                                      const std::vector<Menu>* preview = nullptr);
// The same with no menus handed over, for the door runner; a log-off chosen
// inside is carried by the session's logging_off.
boost::asio::awaitable<void> run_menu_boxed(Session& s, std::string code);

}  // namespace kestrove
