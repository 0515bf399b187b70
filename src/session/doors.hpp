// Doors as the session starts them: from a menu, the dispatcher, a logon
// step or the connection (rlogin "xtrn=CODE"). The door module, once
// registered, runs every door; until then the built-in door kinds that
// other modules register (a script, a menu) run here behind the door's own
// refusals.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace kestrove {

struct Session;

// Runs the door through the registered door runner; without one, a free
// built-in door of a registered kind runs after the level, access, sysop and
// restriction checks, and anything else shows the unknown-command text for
// "door:CODE".
boost::asio::awaitable<void> run_door(Session& s, Door door);

// The door with that code the caller may use, from the registered door
// finder; none without one.
std::optional<Door> find_caller_door(Session& s, std::string_view code);

// Opens a door section from a menu through the registered door sections;
// false when it is not open to the caller. Without them the caller sees the
// unknown-command text for "doorsection:CODE" (and true).
boost::asio::awaitable<bool> open_door_section(Session& s, std::string code);

}  // namespace kestrove
