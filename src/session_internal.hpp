// Helpers shared by the session modules only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config.hpp"

namespace kestrove {

struct Session;


// A typed secret against a setting the sysop wrote: compared in constant
// time (ASCII letters without case when `nocase`), or verified as a hash
// when the setting is an Argon2 PHC string. Hashing runs off the network
// threads.
boost::asio::awaitable<bool> secret_matches(std::string typed, std::string setting, bool nocase);

// The bytes of a screen by name, prepared for term_print_bytes (no
// @-codes); none when there is no such screen or it cannot be read.
std::optional<std::string> session_read_screen(const Config& c, std::string_view name);
// Shows a screen by name; true when one was shown.
boost::asio::awaitable<bool> session_show_screen(Session& s, std::string_view name);

// The host name of an IP address by reverse lookup (blocking), or none.
std::optional<std::string> reverse_lookup(const std::string& ip);

// ASCII letters compared without case.
bool ascii_iequal(std::string_view a, std::string_view b);
bool ascii_icontains(std::string_view haystack, char letter);

}  // namespace kestrove
