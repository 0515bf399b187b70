// Deleting a message, whichever face asks: the terminal's reader and mail
// box, the sysop's message tools, the member site's mail and the admin
// site. One right, one deletion, one log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

// A sysop may delete any message; the receiver a mail; the writer an area
// message (areas have no operators of their own).
bool may_delete_msg(const User& by, const Msg& m);

// Deletes `m`, a row the face found and showed, for `by` when the right
// holds, and logs it at `node` as "{alias} deleted {from}'s message {num} in
// {area}" ("held post in {area}" for a row held for approval, the only kind
// not live a face offers to delete), prefixed "{face}: " unless `face` is
// "terminal". False, with nothing done, when the right does not hold. A
// failed delete is passed on. Blocking work.
bool delete_message(const Db& db, const User& by, const Msg& m, std::string_view face, int64_t node);

}  // namespace kestrove
