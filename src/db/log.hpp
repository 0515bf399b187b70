// The activity log, the key-value store, the oneliners and the automessage.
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

// Best effort: never fails its caller (a failure goes to the process log).
void db_log(const Db& db, int64_t node, std::string_view text) noexcept;
std::vector<LogEntry> recent_log(const Db& db, uint64_t limit);
std::optional<std::string> kv_get(const Db& db, std::string_view key);
void kv_set(const Db& db, std::string_view key, std::string_view value);
void kv_delete(const Db& db, std::string_view key);
void add_oneliner(const Db& db, std::string_view alias, std::string_view text);
// The count newest lines, oldest of them first.
std::vector<std::pair<std::string, std::string>> recent_oneliners(const Db& db, uint64_t count);
void add_automsg(const Db& db, std::string_view alias, std::string_view text);
std::optional<AutoMsg> latest_automsg(const Db& db);

}  // namespace kestrove
