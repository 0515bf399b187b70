// Secrets the sysop wrote into the settings (the system password, the
// new-user password), tested against what someone typed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kestrove {

// A typed secret against a setting the sysop wrote: compared in constant
// time (ASCII letters without case when `nocase`), or verified as a hash
// when the setting is an Argon2 PHC string. Hashing runs off the network
// threads.
boost::asio::awaitable<bool> secret_matches(std::string typed, std::string setting, bool nocase);

}  // namespace kestrove
