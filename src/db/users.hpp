// The users table: finding, listing, making and changing accounts, and
// their passwords.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

std::optional<User> user_by_id(const Db& db, int64_t id);
std::optional<User> user_by_alias(const Db& db, std::string_view alias);
// The first account (deleted ones too) whose name reads as `name`: the same
// look-alike key (base/unicase.hpp name_lookalike_key). "Already used" asks
// this, so "Sy\u200Bsop" or "SYSOP" beside "Sysop" counts as taken.
std::optional<User> user_by_lookalike(const Db& db, std::string_view name);
std::vector<User> list_users(const Db& db);       // not deleted, by id
std::vector<User> list_all_users(const Db& db);   // deleted ones too
int64_t count_users(const Db& db);
// The columns of the sysop's user list, as the statement holds them: the
// texts are valid only during the call that gets the row.
struct UserListRow {
  int64_t id = 0;
  std::string_view alias, real_name, location;
  int64_t level = 0;
  std::string_view flags1, exempt, restrict;
  int64_t credits = 0, calls = 0, last_on = 0;
};
// Calls `row` for each user not deleted, by id, from one statement of fixed
// text (prepared once per connection), while the rows are read: no copy of
// the whole records, no list built first.
void each_listed_user(const Db& db, const std::function<void(const UserListRow&)>& row);
// Writes every column but id, created and the password: for a row no one
// else has in use yet (an import). A call changes its user by
// save_user_changes and the add_user_ statements below.
void save_user(const Db& db, const User& u);
// Writes only the columns in which `after` differs from `before` (the same
// user's record as it was read), so that columns changed elsewhere in the
// meantime keep their new values. Nothing is written when nothing differs.
void save_user_changes(const Db& db, const User& before, const User& after);
User create_user(const Db& db, std::string_view alias, std::string_view password, uint8_t level,
                 int64_t minutes_per_day);
int64_t import_user(const Db& db, std::optional<int64_t> fixed_id, const User& u);
// Gives the account's new credentials stamp (none when no such account):
// every session of the account made before the change holds an older one.
std::optional<int64_t> set_password(const Db& db, int64_t user_id, std::string_view password);
// The stamp as stored now; none for a missing or deleted account.
std::optional<int64_t> user_cred_stamp(const Db& db, int64_t user_id);
bool check_password(const Db& db, int64_t user_id, std::string_view password);
// An account's password hash as stored, and whether it matches without
// regard to case (an import from a system that upper-cased passwords).
struct StoredPassword {
  std::string hash;
  bool nocase = false;
};
StoredPassword stored_password(const Db& db, int64_t user_id);
// Verifies a password against it (a second hash of the upper-cased form
// when nocase).
bool stored_password_matches(const StoredPassword& stored, std::string_view password);
// Stores a hash made by hash_password; the no-case mark goes.
std::optional<int64_t> store_password_hash(const Db& db, int64_t user_id, const std::string& hash);
void mark_password_nocase(const Db& db, int64_t user_id);
// The counts of a call change by statements on the stored row at the moment
// a thing happens, so that another node of the same user or a sysop's edit
// meanwhile is added to, not undone. Each gives the row as stored afterwards
// (none when the user is gone). Sums stop at the ends of the 64-bit range.
std::optional<User> add_user_post(const Db& db, int64_t user_id, int64_t credits);
std::optional<User> add_user_upload(const Db& db, int64_t user_id, int64_t bytes,
                                    int64_t credits);
// The balance does not go below 0.
std::optional<User> add_user_download(const Db& db, int64_t user_id, int64_t bytes,
                                      int64_t charge);
// An admitted call: the first of the day `today` (YYYYMMDD) clears the day's
// counts and adds day_credits; then the calls are counted and the last
// (and, the first time, the first) log-on set to `now`.
std::optional<User> add_user_call(const Db& db, int64_t user_id, int64_t today,
                                  int64_t day_credits, int64_t now);
void add_user_minutes(const Db& db, int64_t user_id, int64_t minutes);
// A user named by alias, or by number with a leading "#".
std::optional<User> find_user(const Db& db, std::string_view text);
std::optional<User> find_sysop_user(const Db& db, std::string_view sysop_name);
// The sysop's own account: the one named `sysop_name` when it is at level
// 90 or more, else the lowest-numbered account at 90 or more; deleted ones
// never. None when there is no such account.
std::optional<User> sysop_account(const Db& db, std::string_view sysop_name);

}  // namespace kestrove
