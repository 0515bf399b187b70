// Door programs: the door sections and their lists, the door runner with its
// checks, price and single-node claim, and the dispatch of built-in doors to
// the system's own features. Everything runs on the caller's session task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "config/styles.hpp"

namespace kestrove {

struct Session;
struct Term;
class Registry;

// The runner, the door finder, the sections and the "doors" action.
void register_doors(Registry& r);

// The door section text of the last door menu, for the screens' code of it;
// kept on the session for the call (Session::state).
struct DoorMenuState {
  std::string text;
};

namespace doors {

// One line of a door list: a door or a sub-section.
using DoorListEntry = std::variant<Door, DoorSection>;

// The visibility rule: level, access and sysop_only (and, for sections, not
// hidden).
bool door_visible(const Session& s, const Door& d);
bool section_visible(const Session& s, const DoorSection& sec);
// The entry rule of one section (hidden not tested).
bool section_enterable(const Session& s, const DoorSection& sec);

// The chain from the top-level ancestor down to the section with that code;
// a loop of parents is cut where a section would repeat.
std::vector<const DoorSection*> door_section_path(const std::vector<DoorSection>& sections,
                                                  std::string_view code);
std::vector<DoorListEntry> section_entries(const Session& s, const DoorSection& sec);
std::string entry_label(const DoorListEntry& e);

boost::asio::awaitable<void> door_sections_menu(Session& s);
boost::asio::awaitable<bool> open_door_section(Session& s, std::string code);
boost::asio::awaitable<void> door_list(Session& s, DoorSection sec);
std::optional<Door> find_door_by_code(const Session& s, std::string_view code);

// (code, parent) records in file order; appends (record index, depth).
void section_tree_walk(const std::vector<std::pair<std::string, std::string>>& records,
                       std::string_view parent, unsigned depth,
                       std::vector<std::pair<size_t, unsigned>>& out);

// Runs one door with every check and the bookkeeping around it.
boost::asio::awaitable<void> run_door(Session& s, Door door);
// A program of this host over pipes or an inherited socket; returns once the
// program has ended or been stopped.
boost::asio::awaitable<void> run_native_door(Session& s, const Door& door);
// Checks the handle a socket door's program will inherit; fails with "could
// not make the socket inheritable".
int make_socket_inheritable(int handle);
// Accepts on `listener` until the connection from `from` comes (a socket
// door's own connection), refusing and logging any other local program's.
boost::asio::awaitable<void> accept_connection_from(boost::asio::ip::tcp::acceptor& listener,
                                                    boost::asio::ip::tcp::socket& into,
                                                    const boost::asio::ip::tcp::endpoint& from, std::string_view what);
// The feature a built-in door's text names.
boost::asio::awaitable<void> run_builtin_door(Session& s, std::string text);


}  // namespace doors
}  // namespace kestrove
