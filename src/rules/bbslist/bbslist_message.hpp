// Reading one list message (its key-colon-value lines or its JSON block)
// into an entry, within fixed limits.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "rules/bbslist/bbslist_entry.hpp"

namespace kestrove {

inline constexpr size_t kMaxListBody = 65536;

// The entry a message carries under `name`, or none when it carries no
// usable one (too big, no services, a JSON block naming another system).
std::optional<Entry> parse_bbslist_message(std::string_view name, std::string_view body);

std::string json_text_field(const nlohmann::json& v, const char* key, size_t limit);
uint64_t json_count_field(const nlohmann::json& v, const char* key);

}  // namespace kestrove
