// Read pointers: last-read, new-scan and seen marks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

int64_t get_lastread(const Db& db, int64_t user, std::string_view area);
void set_lastread(const Db& db, int64_t user, std::string_view area, int64_t num);
// Moves the pointer forward only, in one statement (a second node of the
// same user can never move it back); true when it moved.
bool advance_lastread(const Db& db, int64_t user, std::string_view area, int64_t num);
// After the user's own post `num` in the area: moves the pointer to it when
// no live message between the pointer and the post is left unread (the
// pointer stood at the area's last message before the post), so a post is
// never new to its poster while older unread ones stay new. One statement;
// true when it moved.
bool advance_lastread_past_own(const Db& db, int64_t user, std::string_view area, int64_t num);
int64_t import_lastread(const Db& db, const std::vector<ReadPointer>& ptrs);
bool get_scan(const Db& db, int64_t user, std::string_view area, bool default_flag);
void set_scan(const Db& db, int64_t user, std::string_view area, bool flag);
std::optional<std::string> get_seen(const Db& db, int64_t user, std::string_view item);
void set_seen(const Db& db, int64_t user, std::string_view item, std::string_view stamp);
bool set_seen_if_changed(const Db& db, int64_t user, std::string_view item, std::string_view stamp);
int64_t count_seen(const Db& db, std::string_view item, std::string_view stamp);
int64_t clear_seen(const Db& db, std::string_view item);
void rename_seen(const Db& db, const std::vector<std::pair<std::string, std::string>>& moves);

}  // namespace kestrove
