// What the menus and the shell need of other modules that are still being
// built, in one place. Two kinds live here:
//
//  - stand-ins for features of other modules (messages, doors):
//    each shows the caller the unknown-command text until its module takes
//    it over, which then deletes the stand-in here and declares the real
//    function in its own header;
//  - small working helpers those modules own (the door-section trail):
//    they behave as the owning module's own will, and move to it when
//    it lands.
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

#include "session/access.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "term/display.hpp"
#include "msgs/msgs.hpp"
#include "session/services.hpp"

namespace kestrove {

struct Session;

// "^An^Ah^ArUnknown command {}.^An\r\n": what a caller sees for an action
// the system does not carry (yet).
boost::asio::awaitable<void> show_unknown_command(Session& s, std::string_view action);

// ---- Screens ----------------------------------------------------------------------

// CP437 screen bytes shown as a screen file's text is shown.
boost::asio::awaitable<void> display_screen_text(Session& s, std::string_view bytes);

// ---- Message areas ----------------------------------------------------------------

// The message areas, the reader and e-mail are the message module's
// (msgs.hpp).

// ---- Doors ----------------------------------------------------------------------------

// The names of a section and its parents, top first, joined by " » ".
std::string door_section_trail(const std::vector<DoorSection>& sections, std::string_view code);

// Stand-ins of the door module.
boost::asio::awaitable<void> door_sections_menu(Session& s);
// False when there is no such section or it is not open to the caller.
boost::asio::awaitable<bool> open_door_section(Session& s, std::string code);
boost::asio::awaitable<void> run_door(Session& s, Door door);

}  // namespace kestrove
