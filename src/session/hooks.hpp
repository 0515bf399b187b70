// Where the logon flow meets features that other modules build: each hook
// is the one call site of that feature, so wiring a feature in means
// filling in one function body here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.hpp"

namespace kestrove {

struct Session;

// Logon steps.
boost::asio::awaitable<void> hook_show_bulletins(Session& s);      // the unseen bulletins
boost::asio::awaitable<void> hook_oneliners_wall(Session& s);
boost::asio::awaitable<void> hook_show_gazette(Session& s);
boost::asio::awaitable<void> hook_show_automsg(Session& s);
boost::asio::awaitable<void> hook_show_last_callers(Session& s);
boost::asio::awaitable<void> hook_read_email(Session& s);          // unread mail only
boost::asio::awaitable<void> hook_new_message_scan(Session& s);    // every group
// Makes sure the poll tables exist, then counts the open polls the caller
// has not voted in.
int64_t hook_count_unvoted_polls(Session& s);
boost::asio::awaitable<void> hook_polls_booth(Session& s);
boost::asio::awaitable<void> hook_run_script(Session& s, std::string_view name);

// Doors: the door the caller may use with that code, and running one.
std::optional<Door> hook_find_door_by_code(Session& s, std::string_view code);
boost::asio::awaitable<void> hook_run_door(Session& s, const Door& door);

// The main menu, until the caller logs off.
boost::asio::awaitable<void> hook_main_menu(Session& s);

// The configured theme's colours into the terminal.
void hook_apply_theme(Session& s);

}  // namespace kestrove
