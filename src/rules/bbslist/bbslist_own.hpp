// This BBS's own list entry, built from the settings, and its live totals.
#pragma once

#include <string_view>

#include "rules/bbslist/bbslist_entry.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"

namespace kestrove {

// Throws an Error naming the setting to mend when the entry cannot be built.
Entry own_bbslist_entry(const Config& cfg);
// A host name with dots or an IPv6 address: something others can reach.
bool is_callable_address(std::string_view text);
// Never fails: a count that cannot be read is 0 (and logged).
Totals own_bbslist_totals(const Config& cfg, const Db& db);
// The message area of that code (ASCII case ignored), or none.
const Area* find_list_area(const Config& cfg, std::string_view code);

}  // namespace kestrove
