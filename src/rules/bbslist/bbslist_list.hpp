// The BBS list as callers and the command see it: the table's valid rows,
// duplicates removed, ordered by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "rules/bbslist/bbslist_entry.hpp"
#include "db/bbslist.hpp"

namespace kestrove {

struct StoredEntry {
  Entry entry;
  std::string created_by;
  std::string created_at;
  int64_t created_on = 0;
  int64_t updated_on = 0;
  bool local = false;
};

// A row as an entry; a stored text that does not read gives the default
// entry (the load then leaves the row out for its empty name).
StoredEntry read_bbslist_row(const BbsListRow& row);
// Stores the entry under its name (ASCII case ignored on a match).
void store_bbslist_entry(const Db& db, const StoredEntry& e);
std::optional<StoredEntry> find_bbslist_entry(const Db& db, std::string_view name);

// The keys duplicates are found by.
std::string bbslist_name_key(std::string_view name);
std::string bbslist_host_key(const Service& first);

// The whole list: unreadable rows dropped, the local row and the newest
// rows winning a duplicate, ordered by lower-cased name.
std::vector<StoredEntry> load_bbs_list(const Db& db);
// The same over rows already read (the load's steps after the query).
std::vector<StoredEntry> sort_and_dedup_bbs_list(std::vector<StoredEntry> rows);

}  // namespace kestrove
