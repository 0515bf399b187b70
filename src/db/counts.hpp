// Row counts for the screens' @-codes and this system's own BBS-list entry.
// Each reads through a read connection and fails (Error) when the database
// cannot be read, so a count that cannot be made never passes for a 0.
#pragma once

#include <cstdint>

#include "db/handle.hpp"

namespace kestrove {

// Live messages (neither deleted nor held) outside private mail.
int64_t count_public_msgs(const Db& db);
// Live messages of every area, private mail too.
int64_t count_live_msgs(const Db& db);
// Every file record, validated or not.
int64_t count_file_records(const Db& db);
// Live private mail to anyone.
int64_t count_all_mail(const Db& db);
// Live private mail to the user; only what the user has not read yet when
// only_unread.
int64_t count_mail_to(const Db& db, int64_t user, bool only_unread);
// Live private mail to the user dated at or after `since`, read or not.
int64_t count_mail_to_since(const Db& db, int64_t user, int64_t since);

}  // namespace kestrove
