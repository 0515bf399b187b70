// Queries that find an area's live messages by number, for pages that show
// one message or one page of an area of any size: a position, one page by
// offset, the neighbours of a number. Each is one statement over the
// (area, deleted, num) index; none loads the area.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace kestrove {

// The live messages numbered below `num`: the zero-based position of
// message `num` in the area's number order.
int64_t live_msgs_below(const Db& db, std::string_view area, int64_t num);
// At most `limit` live messages from position `offset` on, ascending.
std::vector<Msg> live_msgs_page(const Db& db, std::string_view area, int64_t offset, int64_t limit);
// The lowest live number above `num`, or 0 when there is none.
int64_t live_num_after(const Db& db, std::string_view area, int64_t num);
// The highest live number below `num`, or 0 when there is none.
int64_t live_num_before(const Db& db, std::string_view area, int64_t num);

}  // namespace kestrove
