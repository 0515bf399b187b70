// The sysop's web chat: the chat page (availability, pages, rooms), the room
// page and its poll, and the presence table that keeps the sysop in a room
// only while a room page keeps polling.
//
// Lock order: the presence table, then the database, then the chat hub.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/chat_hub.hpp"
#include "web/form.hpp"
#include "web/http.hpp"

namespace kestrove {

struct Server;
struct WebState;
class WebRouter;

namespace web::chat {
struct IdForm {
  uint64_t id = 0;
  static constexpr auto fields() { return std::tuple{req("id", &IdForm::id, "Invitation number")}; }
};
struct SayForm {
  std::string r, text;
  static constexpr auto fields() { return std::tuple{req("r", &SayForm::r), opt("text", &SayForm::text)}; }
};
struct RoomQ {
  std::string r;
  uint64_t since = 0;
  static constexpr auto fields() { return std::tuple{req("r", &RoomQ::r), opt("since", &RoomQ::since, "The line to read from")}; }
};
}  // namespace web::chat

WebRouter chat_router();

// Sets (user, room)'s last-seen instant to now.
void chat_presence_touch(int64_t user, std::string_view room);
// Ends every presence not seen for more than 30 s with a leave line.
// Blocking (reads the users): run it on the pool.
void chat_presence_sweep(Server& server);
// Drops (user, room) from the table.
void chat_presence_forget(int64_t user, std::string_view room);
// The table's size, for the tests.
size_t chat_presence_count();

// The events as poll lines, oldest first, with `mine` for the sysop's own
// lines typed in the browser.
std::string chat_lines_json(const std::vector<ChatEvent>& events, int64_t user);
// What the sysop's text posts: none for nothing, else the kind and text.
std::optional<std::pair<ChatEventKind, std::string>> chat_say_line(std::string_view text);

}  // namespace kestrove
