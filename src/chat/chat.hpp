// Chat for terminal callers: the chat menu, group rooms, private chat
// between two callers and paging the sysop, all through the server's
// ChatHub, so the web chat sees the same rooms and invitations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/chat_hub.hpp"

namespace kestrove {

struct Session;
class Registry;

// The actions chat, groupchat[:ROOM] and pagesysop, and the C key of the
// built-in main menu.
void register_chat(Registry& r);

// ---- Showing events ----------------------------------------------------------

// "%H:%M" in the server's local time; empty when the time has no calendar.
std::string chat_time_stamp(int64_t unix_secs);
// A caller's line without any control character (C0, DEL, C1), so no caller
// can colour or move another caller's screen.
std::string chat_clean_text(std::string_view text);
std::string format_chat_event(const ChatEvent& e, int64_t viewer);
// Characters a room screen's prompt takes for a terminal this wide.
size_t chat_input_limit(uint16_t cols);

// ---- Screens -------------------------------------------------------------------

boost::asio::awaitable<void> chat_enter_room(Session& s, std::string room);
// The line-mode loop; `room` and `rx` may be replaced by the join command.
boost::asio::awaitable<void> chat_room_screen(Session& s, std::string& room, ChatReceiver& rx,
                                              bool is_private);
boost::asio::awaitable<void> private_chat_screen(Session& s, std::string room, std::string partner,
                                                 std::optional<ChatReceiver> rx);
// Until the other side joins `room` (the join is sent to `rx`), Q or the
// time-out.
boost::asio::awaitable<bool> wait_for_chat_answer(Session& s, std::string room, ChatReceiver& rx,
                                                  std::string waiting, std::string absent);
boost::asio::awaitable<void> page_sysop(Session& s);
boost::asio::awaitable<void> chat_menu(Session& s);

}  // namespace kestrove
