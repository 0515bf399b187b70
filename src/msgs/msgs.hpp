// The message bases for callers: message areas and the caller's new-scan set,
// the reader, the header display and the message list, the new-message scan
// and moving messages, the posting rules, body wrapping and code filtering,
// private mail and netmail with the e-mail menu, message search, posting
// from the terminal, and body entry with the line editor.
//
// The posting rules, the mail operations and the text operations take plain
// records and return results or refusal texts, never writing to a terminal,
// so the web pages and the sysop tools call them too. The terminal dialogues
// take the caller's Session. Every operation ends at the first database or
// terminal error and hands it up (a hang-up, the idle limit and the time
// limit the same way).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/access.hpp"
#include "config/config.hpp"
#include "db/records.hpp"
#include "rules/msgs/msgbase.hpp"

namespace kestrove {

struct Session;
struct Server;
class Registry;

// The dispatcher actions (newscan, scan, read, list, post, email, findtext,
// scantoyou, areas, groups, jump, nextarea, prevarea, nextgroup,
// prevgroup, pickarea), the "mail" and "newscan" logon steps and the main
// menu's "&" key.
void register_msgs(Registry& r);

// The caller's place in the message bases for this call, kept on the
// session (Session::state).
struct MsgReadState {
  size_t group = 0;  // the current message area: its group
  size_t area = 0;   // and its place in the group
  std::optional<Msg> current;  // the message being read
};
// The call's state, made on first use; the const form gives the defaults
// while none was made.
MsgReadState& msg_state(Session& s);
const MsgReadState& msg_state(const Session& s);
// Its part in the log-on, the settings reload, the log-off and the place
// the screens show.
void register_msgs_state(Registry& r);

// ---- Message areas and the new-scan set ----------------------------------------------

// Read rights in the caller's own access context (find_msg_area and the
// context forms: rules/msgs/msgbase.hpp).
bool can_see_group(const Session& s, const Group& g);
bool can_read_area(const Session& s, size_t group, const Area& a);

// Next or previous (delta +1 or -1) group the caller sees, at most once
// round, the area becoming the group's first; next or previous area of the
// current group, wrapping, with no rights test.
void step_group(Session& s, int delta);
void step_area(Session& s, int delta);

// The group's readable areas with their message counts; the caller may pick
// one as the current area.
boost::asio::awaitable<void> msgs_show_new_counts(Session& s, size_t group);

struct NewscanArea {
  size_t group = 0;
  Area area;
};
// The caller's new-scan set, in group and then area order.
std::vector<NewscanArea> newscan_areas(const Session& s);
// The same, read on the blocking pool.
boost::asio::awaitable<std::vector<NewscanArea>> load_newscan_areas(const Session& s);
// The line-prompt editor of the new-scan flags of the current group.
boost::asio::awaitable<void> edit_new_scan(Session& s);

// ---- Posting rules ----------------------------------------------------------------------

// The context-free rules, building and storing a post, reply subjects and
// quotes: rules/msgs/msgbase.hpp.
std::optional<std::string> post_rights_error(const Session& s, const Area& a);

// Threads over a list of loaded messages.
int reply_depth(const std::vector<Msg>& msgs, size_t index);  // 0 to 31
std::vector<size_t> thread_order(const std::vector<Msg>& msgs, const Msg& m);
void collect_thread(const std::vector<Msg>& msgs, size_t index, std::vector<size_t>& out);

// ---- Body wrapping and code filtering --------------------------------------------

// wrap_message_lines, visible_width and the User form: rules/msgs/msgbase.hpp.
std::string filter_body_codes(const Session& s, std::string_view body);

// ---- Header display and the message list -------------------------------------------

// The header (the "menu/msghdr" screen or the built-in box) and the body.
boost::asio::awaitable<void> show_message_header(Session& s, const Msg& m);
// One line per live message of the area from number `first` on.
boost::asio::awaitable<void> list_messages(Session& s, std::string code, int64_t first);

// ---- The reader, the new-message scan and moving -----------------------------------

// Reads one area from the first message after `start`. True when the caller
// quit a scan (Q or Ctrl-C in scan mode).
boost::asio::awaitable<bool> read_messages(Session& s, std::string code, int64_t start, bool scan);
// Every area of the new-scan set with unread messages (only the current
// group's unless `all_groups`).
boost::asio::awaitable<void> new_message_scan(Session& s, bool all_groups);
// Asks for a target area and moves the message there (a sysop's tool).
boost::asio::awaitable<void> move_message(Session& s, Msg m);

// ---- Private mail --------------------------------------------------------------------------

// Who a private answer to this message goes to: the recipient text, or a
// refusal when the message came from a network it cannot be answered over
// (a network author is never taken for a local user of the same name).
std::variant<std::string, std::string> mail_reply_target(const Msg& answered);
// The caller's mailbox (or only the unread mail).
boost::asio::awaitable<void> read_email(Session& s, bool unread_only);
// Writing mail; the recipient text may be given, and the mail answered.
boost::asio::awaitable<void> send_email(Session& s, std::optional<std::string> recipient,
                                        std::optional<Msg> answered = std::nullopt);

// The caller's private mail: read, write, netmail, sent mail.
boost::asio::awaitable<void> email_menu(Session& s);

// ---- Message search ----------------------------------------------------------------

// Lists the messages holding a text, in the current area or in every area
// of the caller's new-message scan (at most 200 per area).
boost::asio::awaitable<void> message_search(Session& s);

// ---- Posting from the terminal and body entry --------------------------------------

// Writing a message in the current area, new or as an answer.
boost::asio::awaitable<void> post_in_area(Session& s, std::optional<Msg> answered = std::nullopt);

// What the full-screen editor shows above the text.
struct FseHeader {
  std::string to;
  std::string subject;
  std::string area;
};
// The caller chose the full-screen editor and the terminal can show it.
bool wants_full_screen_editor(const Session& s);
// A full-screen editor run: the body, or none when given up.
using FullScreenEditor = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// Runs a full-screen editor with paging off and the node messages held back
// (both put back whatever the editor gives, its error included), then
// clears the screen.
boost::asio::awaitable<std::optional<std::string>> run_full_screen_editor(Session& s,
                                                                           FullScreenEditor editor);
// The body of a new message, or none when the caller gives it up.
boost::asio::awaitable<std::optional<std::string>> edit_message_body(
    FseHeader header, Session& s, std::optional<Msg> answered = std::nullopt);
// The line editor alone (also what serves for the full-screen editor until
// this build carries it).
boost::asio::awaitable<std::optional<std::string>> line_editor(Session& s,
                                                                std::optional<Msg> answered);

}  // namespace kestrove
