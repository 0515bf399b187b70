// The callers' BBS-list viewer: the numbered list a page at a time, search,
// sorting and the detail page of one system.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules/bbslist/bbslist_list.hpp"

namespace kestrove {

struct Session;
class Registry;

// The callers' viewer as an action and a built-in door.
void register_bbslist(Registry& r);

// Runs the viewer until the caller quits; a terminal or loading error ends
// it at once and goes up unchanged.
boost::asio::awaitable<void> show_bbs_list(Session& s);

// The rows whose fields hold the search text (full Unicode lower-casing);
// an empty text keeps every row.
std::vector<StoredEntry> filter_bbs_list(const std::vector<StoredEntry>& rows, std::string_view search);
// Sorts stably by "name", "location", "software" or "newest".
void sort_bbs_list(std::vector<StoredEntry>& rows, std::string_view key);
// The local date as "01 Nov 2026"; empty when the time has no date.
std::string format_list_date(int64_t unix_seconds);
// Greedy word wrap at spaces; a word longer than the width is cut.
std::vector<std::string> wrap_words(std::string_view text, size_t width);

}  // namespace kestrove
