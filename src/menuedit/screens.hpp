// What the menu editor's screens share among themselves (not for others).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "menuedit/menuedit.hpp"
#include "term/ui.hpp"

namespace kestrove::menuedit_detail {

inline UiScreen& screen(MenuEditor& ed) { return *ed.screen; }

// The widgets with texts taken as views: each copies them into named
// locals before it waits (no temporaries inside an awaited expression).
// A refusal or failure, in the problem box; the screen carries on.
boost::asio::awaitable<void> problem(MenuEditor& ed, std::string_view text);
// A plain message box.
boost::asio::awaitable<void> notice(MenuEditor& ed, std::string_view text);
boost::asio::awaitable<std::optional<std::string>> ask_text(MenuEditor& ed, std::string_view title,
                                                            std::string_view label, std::string_view initial,
                                                            size_t max_len);
boost::asio::awaitable<std::optional<size_t>> pick(MenuEditor& ed, std::string_view title,
                                                   const std::vector<std::string>& choices, size_t start);
boost::asio::awaitable<bool> confirm(MenuEditor& ed, std::string_view question);
// The editor screen's frame drawn afresh, so a shorter list leaves nothing
// of a longer one behind.
void fresh_frame(MenuEditor& ed);
// The settings now in force in the running system.
std::shared_ptr<const Config> running(const MenuEditor& ed);
ListRow row_of(std::string label, std::string note = {});

// The door-menu settings form, a door's form and the question for a new
// door's code: the configuration editor's field lists over one table.
boost::asio::awaitable<void> door_menu_settings_form(MenuEditor& ed, size_t section, std::string title);
boost::asio::awaitable<void> door_form(MenuEditor& ed, size_t section, size_t door, std::string title);
// Asks for the code of a new door and gives a table holding it.
boost::asio::awaitable<std::optional<tomledit::Table>> ask_new_door(MenuEditor& ed, size_t section);

}  // namespace kestrove::menuedit_detail
