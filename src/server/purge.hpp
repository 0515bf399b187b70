// Marking inactive users deleted: the nightly maintenance and the sysop's
// web page share the rule.
#pragma once

#include <cstdint>
#include <vector>

#include "db/db.hpp"

namespace kestrove {

struct Server;

// The users the rule of [maintenance] picks now: no call (or, never called,
// made) for purge_inactive_days days and made at least purge_min_age_days
// ago; never sysops, exemption P, guests or anyone on line. None when
// purge_inactive_days is 0. Unless `list_only`, marks them deleted and logs
// one line each and a summary at `node`. Blocking (database).
std::vector<User> purge_inactive_users(Server& s, bool list_only, int64_t node);

}  // namespace kestrove
