// The BBS-list table. Rows carry their entry as its stored JSON text; the
// list feature reads and writes that text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"

namespace kestrove {

struct BbsListRow {
  std::string name;  // the name column (only filled by the loaders)
  std::string entry;  // the stored JSON form
  std::string created_by;
  std::string created_at;
  int64_t created_on = 0;
  int64_t updated_on = 0;
  bool local = false;
};

// Creates the table when it is missing (it is also made by a migration;
// this keeps older files and fresh folders alike).
void ensure_bbslist_table(const Db& db);
// The row whose name matches, ASCII case ignored.
std::optional<BbsListRow> find_bbslist_row(const Db& db, std::string_view name);
// Inserts the row, or replaces every column but the name of the row whose
// name matches ignoring ASCII case.
void store_bbslist_row(const Db& db, std::string_view name, const BbsListRow& row);
// Every row, in the order the database gives them; a bad column fails the
// whole read.
std::vector<BbsListRow> all_bbslist_rows(const Db& db);
int64_t count_bbslist_rows(const Db& db);
// Removal by name; the number of rows removed.
int64_t delete_bbslist_row(const Db& db, std::string_view name);
// Imported rows not updated since `before` (Unix seconds); the count removed.
int64_t delete_stale_bbslist_rows(const Db& db, int64_t before);
// Clears the way for this system's own row: the local row and any row of
// that name.
void delete_local_bbslist_rows(const Db& db, std::optional<std::string_view> also_name);

// The table statement, shared with the migration.
extern const char* const kBbsListTableSql;

}  // namespace kestrove
