// Where the newcomers' details go. The "New user:" mail holds a newcomer's
// real name, location, e-mail, address and answers: it is for the sysop
// alone, never for whoever happened to sign up first.
#pragma once

#include <cstdint>
#include <optional>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

// The mark in a mail's `to_user` for a notice kept until a sysop account
// exists: no user has this number.
inline constexpr int64_t kHeldForSysop = -1;

// The account the notices go to: the `[bbs] sysop` name at level 90 or
// more, else the lowest-numbered account at 90 or more; none yet on a board
// without one.
std::optional<User> new_user_notice_recipient(const Db& db, const Config& c);

// Stores the notice (its addressee set here) for the sysop's account; with
// none yet it is kept, addressed to nobody, for the first one made. Throws
// the database's Error.
void send_new_user_notice(const Db& db, const Config& c, Msg notice);

// The kept notices go to the sysop's account, when there is one now:
// asked after every way an account is made or raised to a sysop's level
// (sign-up, `kestrove user add` and `ensure`, the user editors). Gives how
// many were handed over. Throws the database's Error.
int64_t deliver_held_new_user_notices(const Db& db, const Config& c);

}  // namespace kestrove
