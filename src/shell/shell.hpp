// The caller's command shell: the main menu a caller spends the call in,
// the action dispatcher that menus and scripts hand their actions to (the
// keywords the features registered), and the one prompt display every menu
// uses.
//
// Each of the main menu, the menu runner and the dispatcher answers "go on"
// (true), "end the call" (false) or fails with an Error (hang-up, idle, out
// of time, put off by the sysop, a database failure), which ends the call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace kestrove {

struct Session;
class Registry;

// The shell's own actions (door, menu, logoff), the "script" logon step,
// the built-in "script:" and "menu:" doors, and the main menu.
void register_shell(Registry& r);

// Runs the main menu until the caller logs off (a normal return): the menu
// of menus.toml named by [bbs] main_menu when it is there and open to the
// caller, else main.rhai of the menus folder, else the built-in hot-key menu.
boost::asio::awaitable<void> builtin_main_menu(Session& s);

// Carries out one action text ("keyword" or "keyword:argument") through
// the session's registry. A keyword nothing registered prints "Unknown
// command" with the whole text and goes on.
boost::asio::awaitable<bool> shell_run_action(Session& s, std::string_view action);

// Shows a prompt text: CP437 screen bytes with Ctrl-A and @-codes, then
// sends what is pending to the caller.
boost::asio::awaitable<void> shell_show_screen(Session& s, std::string_view text);

}  // namespace kestrove
