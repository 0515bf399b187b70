// The users the purge of inactive users removes: shared by the nightly
// upkeep and the sysop menu's inactive-users list.
#pragma once

#include <cstdint>
#include <vector>

#include "db/records.hpp"

namespace kestrove {

struct Server;

// The users, in id order, who are not deleted, below level 90, without
// exemption P or restriction G, not the guest account, at least
// [maintenance] purge_min_age_days old, without a call for more than
// purge_inactive_days and not online; none while purge_inactive_days is 0.
// Unless `list_only`, each is marked deleted (that column only) and logged at
// `node`. Blocking: run on the pool.
std::vector<User> purge_inactive_users(Server& s, bool list_only, int64_t node);

}  // namespace kestrove
