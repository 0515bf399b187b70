// Doors on other systems: rlogin and telnet connections onward, the BBSLink
// door service (two HTTP requests, then telnet) and a door hub reached by
// rlogin. Everything runs on the caller's session task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace kestrove {
struct Session;
class TimerSource;
namespace doors {

// How long a connection, the rlogin answer and a door-server reply may take.
inline constexpr std::chrono::seconds kRemoteDoorWait{15};

// The address a remote door connects to: `host` as written when it holds a
// colon, else with the kind's default port (513 rlogin, 23 telnet).
std::string remote_door_address(const Door& door);
// The introduction an rlogin client sends: NUL, client user, NUL, server
// user, NUL, terminal, NUL.
std::string rlogin_introduction(std::string_view client_user, std::string_view server_user,
                                std::string_view terminal);

// An rlogin or telnet door: connects, introduces the caller, relays until
// either side ends. Fails (with "no answer", "could not resolve to any
// address", "no rlogin answer", "early eof" or the system's text) when the
// door cannot be reached; a hang-up during the relay is no failure here.
boost::asio::awaitable<void> remote_door(Session& s, Door door);

// The BBSLink service: asks it to admit the caller, then joins it by
// telnet. Its own failures are shown to the caller, never returned.
boost::asio::awaitable<void> run_bbslink_door(Session& s, Door door);
// A door hub by rlogin, the caller's door-hub password as the client user.
boost::asio::awaitable<void> run_doorhub_door(Session& s, Door door);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// One HTTP/1.0 GET to "host[:port]" (port 80 by default); the body after
// the first blank line, trimmed. Fails with "no answer", "no reply" or the
// connection's error.
boost::asio::awaitable<std::string> door_server_get(TimerSource& waits, std::string host,
                                                    std::string path, HeaderList headers);

// `length` characters drawn uniformly from A-Z, a-z and 0-9 by the secure
// random source.
std::string random_key(size_t length);
// MD5 as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// Percent-encoding for URLs: letters, digits and "-./_" stay, every other
// byte becomes %XX (upper-case hexadecimal).
std::string url_encode(std::string_view text);
void url_encode_into(std::string_view bytes, std::string& out);

}  // namespace doors
}  // namespace kestrove
