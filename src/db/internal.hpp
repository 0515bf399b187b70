// Small helpers shared by the database modules only.
#pragma once

#include <string>
#include <string_view>
#include <cstdint>
#include <optional>

struct sqlite3;
struct sqlite3_value;

namespace kestrove {

struct User;

// The statements of end_call, forget_call, add_user_minutes,
// save_user_changes and db_log on a connection the caller holds (the write
// lock), so that several calls' ends share one transaction. They throw.
void end_call_on(sqlite3* conn, int64_t call_id);
bool forget_call_on(sqlite3* conn, int64_t call_id, int64_t node);
void add_user_minutes_on(sqlite3* conn, int64_t user_id, int64_t minutes);
void save_user_changes_on(sqlite3* conn, const User& before, const User& after);
void db_log_on(sqlite3* conn, int64_t node, std::string_view text);
// add_user_post on a connection the caller holds, so that a post and its
// count share one transaction.
std::optional<User> add_user_post_on(sqlite3* conn, int64_t user_id, int64_t credits);

// A cell read as a type it is not stored as: the error Stmt's getters
// throw, naming the column.
[[noreturn]] void cell_type_error(std::string_view column, const char* wanted, int found);
// A text cell's bytes, valid while the cell is.
std::string_view cell_text(sqlite3_value* v);

// Gives the connection the function the sysop's user list reads its rows
// through (db/users.cpp); every connection gets it as it opens.
void add_listed_user_function(sqlite3* conn);

// Equal when they differ only in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
// The text without Unicode white space at either end.
std::string_view trim_unicode_ws(std::string_view s);

}  // namespace kestrove

#include <cstdint>
#include <vector>

namespace kestrove {

// Builds the diagnostic text form of a record: Name { field: value, ... }
// with texts quoted and escaped.
class DebugFields {
 public:
  explicit DebugFields(std::string_view name);
  DebugFields& num(std::string_view field, int64_t v);
  DebugFields& flag(std::string_view field, bool v);
  DebugFields& str(std::string_view field, std::string_view v);
  DebugFields& list(std::string_view field, const std::vector<std::string>& v);
  std::string done();

 private:
  void key(std::string_view field);
  std::string out_;
  bool first_ = true;
};

std::string debug_quote(std::string_view s);

}  // namespace kestrove
