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

#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/msgs.hpp"

namespace kestrove {

std::vector<Msg> post_msgs(const Db& db, const std::vector<Msg>& msgs,
                           const std::function<std::string(std::string_view)>& next_msgid);

// What a network export reads of a message not yet sent.
struct ExportRow {
  int64_t id = 0;
  std::string from_name, to_name, subject, body, reply_msgid, origin, to_net;
  int64_t date = 0;
  int32_t tz = 0;
};
// The messages unexported_msgs lists (live ones of the area not yet exported
// to the network kind, by number), with only those columns read, handed to
// fn one by one as they are read (its to keep) under one read transaction.
void for_each_unexported_row(const Db& db, std::string_view area, std::string_view kind,
                             const std::function<void(ExportRow&&)>& fn);

// mark_exported for many messages, in one transaction: all or none.
void mark_exported(const Db& db, const std::vector<int64_t>& ids, std::string_view kind);

}  // namespace kestrove
