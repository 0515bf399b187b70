// Bulk mail and area names, shared by the sysop's terminal tools and the web
// administration pages: who a bulk mail goes to, sending it with its log
// line, and the name shown for an area code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

struct Server;

// The users an access string selects for a bulk mail (all when it is
// blank), ascending id, leaving out deleted users, guests (restriction G)
// and the sender; or the refusal text for a string that does not parse.
// Every user is judged as if on node 0 by telnet, 80 x 24 ANSI, 9999
// minutes left. Reads the database: call it on the blocking pool.
std::variant<std::vector<User>, std::string> bulkmail_recipients(const Db& db,
                                                                 std::string_view access_text,
                                                                 int64_t sender_id);

// Stores one private mail per recipient (the first failure is thrown, the
// mails stored before it stay and nothing is logged), then writes the log
// line at `node`. Gives the number sent. Blocking.
int64_t send_bulkmail(Server& server, uint16_t node, const User& sender,
                      const std::vector<User>& recipients, std::string_view access_text,
                      std::string_view subject, std::string_view body);

// "Private mail" for MAIL (any case), else the first area's name with that
// code (ASCII case ignored), else the code itself.
std::string area_display_name(const Config& config, std::string_view code);

}  // namespace kestrove
