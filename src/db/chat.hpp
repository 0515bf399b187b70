// The per-user chat switches: kv rows "chat_nopage:", "chat_nosplit:" and
// "alerts_off:" with the user id; only the value "1" switches one on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"

namespace kestrove {

// The readers never fail: a database error reads as "not set".
bool user_accepts_pages(const Db& db, int64_t user);
bool user_wants_split_chat(const Db& db, int64_t user);
bool user_accepts_alerts(const Db& db, int64_t user);
// The users whose "alerts_off:" switch is on, in ascending order: one read
// for a notice to everyone on, however many they are. Throws the read's
// error.
std::vector<int64_t> users_with_alerts_off(const Db& db);
// "0" when the key holds exactly "1", else "1"; the read's or the write's
// error is thrown.
void kv_toggle_flag(const Db& db, const std::string& key);

}  // namespace kestrove
