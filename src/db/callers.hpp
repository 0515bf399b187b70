// The callers table: each call's record, the recent callers and a user's
// call history.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

int64_t record_call(const Db& db, const User& u, int64_t node, std::string_view conn,
                    std::string_view peer);
void end_call(const Db& db, int64_t call_id);
bool forget_call(const Db& db, int64_t call_id, int64_t node);
std::vector<RecentCall> recent_callers(const Db& db, int64_t limit);
std::vector<CallRec> user_call_history(const Db& db, int64_t user, int64_t limit);

}  // namespace kestrove
