// Each hook runs its feature; scripts and doors go to their runners. The
// hooks of features not built into this program yet do nothing: the logon
// step is passed over.
#include "session/hooks.hpp"

#include "builtins/builtins.hpp"
#include "msgs/msgs.hpp"
#include "shell/script.hpp"
#include "session/session.hpp"
#include "session/services.hpp"
#include "shell/shell.hpp"
#include "shell/hooks.hpp"

namespace kestrove {

boost::asio::awaitable<void> hook_show_bulletins(Session& s) { co_await show_bulletins(s, true); }
boost::asio::awaitable<void> hook_oneliners_wall(Session&) { co_return; }
boost::asio::awaitable<void> hook_show_gazette(Session& s) { co_await show_gazette(s); }
boost::asio::awaitable<void> hook_show_automsg(Session& s) { co_await show_automsg(s); }
boost::asio::awaitable<void> hook_show_last_callers(Session& s) { co_await show_last_callers(s); }
boost::asio::awaitable<void> hook_read_email(Session& s) { co_await read_email(s, true); }
boost::asio::awaitable<void> hook_new_message_scan(Session& s) {
  co_await new_message_scan(s, true);
}
int64_t hook_count_unvoted_polls(Session&) { return 0; }
boost::asio::awaitable<void> hook_polls_booth(Session&) { co_return; }
boost::asio::awaitable<void> hook_run_script(Session& s, std::string_view name) {
  co_await run_script_boxed(s, std::string(name));
}

std::optional<Door> hook_find_door_by_code(Session&, std::string_view) { return std::nullopt; }
boost::asio::awaitable<void> hook_run_door(Session& s, const Door& door) {
  co_await run_door(s, door);
}

boost::asio::awaitable<void> hook_main_menu(Session& s) { co_await builtin_main_menu(s); }

void hook_apply_theme(Session& s) { session_apply_theme(s); }

}  // namespace kestrove
