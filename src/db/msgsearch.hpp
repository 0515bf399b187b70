// The sysop's search over every area, where the search text is a LIKE
// pattern: a "%" or "_" in it is a wildcard (the callers' searches remove
// them instead).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

// Live messages of every area, private mail included, whose subject, body,
// sender or recipient matches "%" + text + "%" (ASCII letters without
// case), newest date first, then higher id; at most `limit`.
std::vector<Msg> search_all_msgs_like(const Db& db, std::string_view text, int64_t limit);

}  // namespace kestrove
