// A new message held for the sysop's approval: stored by the one insert
// that makes it, so it is never live, not even between two statements.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

// post_msg (with the Message-ID kept unique as there) whose row is inserted
// held. The stored record comes back with `deleted` set.
Msg post_msg_for_approval(const Db& db, const Msg& m,
                          const std::function<std::string(std::string_view)>& next_msgid);

}  // namespace kestrove
