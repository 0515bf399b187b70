// What the menus and the shell need of other modules that are still being
// built, in one place. Two kinds live here:
//
//  - stand-ins for features of other modules (messages, doors):
//    each shows the caller the unknown-command text until its module takes
//    it over, which then deletes the stand-in here and declares the real
//    function in its own header;
//  - small working helpers those modules own (message area steps, the
//    door-section trail): they behave as the owning module specifies them,
//    and move to it when it lands.
//
// Whole features reached only through an action keyword (files, chat,
// polls...) have no stand-in here: their row of the dispatcher's table in
// shell.cpp names `unbuilt` until their module wires the feature in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access.hpp"
#include "config.hpp"
#include "db.hpp"
#include "display.hpp"
#include "session_services.hpp"

namespace kestrove {

struct Session;

// "^An^Ah^ArUnknown command {}.^An\r\n": what a caller sees for an action
// the system does not carry (yet).
boost::asio::awaitable<void> show_unknown_command(Session& s, std::string_view action);

// ---- Screens ----------------------------------------------------------------------

// CP437 screen bytes shown as a screen file's text is shown.
boost::asio::awaitable<void> display_screen_text(Session& s, std::string_view bytes);

// ---- Message areas ----------------------------------------------------------------

// The caller may read the area of group `group` (group level and access,
// then the area's read level and access).
bool area_readable(const Session& s, size_t group, const Area& a);
// Next or previous area of the current group, wrapping; nothing when the
// group is out of range or empty.
void step_area(Session& s, int step);
// Next or previous group the caller may see, wrapping, at most once round;
// the area becomes the group's first.
void step_group(Session& s, int step);

struct MsgAreaPlace {
  size_t group = 0;
  size_t area = 0;
  const Area* record = nullptr;
};
// The first area, groups then areas in file order, with this code (ASCII
// letters without case).
std::optional<MsgAreaPlace> find_msg_area(const Config& c, std::string_view code);

struct NewscanArea {
  size_t group = 0;
  Area area;
};
// The areas the caller may read and has in the new-message scan, in group
// and then area order.
std::vector<NewscanArea> newscan_areas(const Session& s);

// Stand-ins of the message module.
boost::asio::awaitable<void> read_messages(Session& s, std::string code, int64_t after, bool scan);
boost::asio::awaitable<void> list_messages(Session& s, std::string code, int64_t from);
boost::asio::awaitable<void> msgs_show_new_counts(Session& s, size_t group);
boost::asio::awaitable<void> show_message_header(Session& s, const Msg& m);
boost::asio::awaitable<void> edit_new_scan(Session& s);
boost::asio::awaitable<void> read_email(Session& s, bool unread_only);
boost::asio::awaitable<void> send_email(Session& s, std::optional<std::string> recipient);

// ---- Doors ----------------------------------------------------------------------------

// The names of a section and its parents, top first, joined by " » ".
std::string door_section_trail(const std::vector<DoorSection>& sections, std::string_view code);

// Stand-ins of the door module.
boost::asio::awaitable<void> door_sections_menu(Session& s);
// False when there is no such section or it is not open to the caller.
boost::asio::awaitable<bool> open_door_section(Session& s, std::string code);
boost::asio::awaitable<void> run_door(Session& s, Door door);

}  // namespace kestrove
