// Many new local messages at once (bulk mail): each is stored as post_msg
// stores one, in transactions of kImportBatch messages with the write lock
// given up between them. A failure takes back only its own batch: the
// messages of the batches before it stay stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace kestrove {

std::vector<Msg> post_msgs(const Db& db, const std::vector<Msg>& msgs,
                           const std::function<std::string(std::string_view)>& next_msgid);

// mark_exported for many messages, in one transaction: all or none.
void mark_exported(const Db& db, const std::vector<int64_t>& ids, std::string_view kind);

}  // namespace kestrove
