// The sysop's user editor: a full-screen list of the accounts (find,
// filter by access string, add, delete or undelete, quick validation) and a
// form over one record; and, for terminals that can't show it, the
// line-mode record screen. Every save writes only the columns the sysop
// changed, against the record as it was read, so what the user's own session
// or another sysop changed meanwhile stays.
#pragma once
// The screens of the user editor, for the door and the tests (useredit.hpp
// is what the feature list includes).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "term/ui.hpp"

namespace kestrove {

struct Session;
struct Server;
struct AccessExpr;

// What the screens of one run of the editor share.
struct UserEditorCtx {
  Db db;
  std::shared_ptr<const Config> config;
  std::shared_ptr<Server> server;  // may be null (no node table to ask)
  int64_t own_id = 0;
  uint16_t node = 0;
  // Set when the sysop gave their own account a new password here: the
  // session takes the new credentials stamp and stays.
  std::optional<int64_t> own_cred_stamp;
};

struct UserFilter {
  enum class Kind : uint8_t { All, Unvalidated, Find, Access };
  Kind kind = Kind::All;
  std::string text;  // the search text or the access string
  bool operator==(const UserFilter&) const = default;
};

boost::asio::awaitable<void> user_editor(Session& s);
boost::asio::awaitable<void> user_list(UiScreen& screen, UserEditorCtx& ctx);
bool user_matches_filter(const User& u, const UserFilter& f, const Config& c, const AccessExpr* access);
// "    5  Name...                     Lvl  Last on     Status"
std::string user_list_row(const User& u, uint8_t new_user_level, int64_t now);

// Picks a set and applies it to `u` (in memory); true when one was applied.
boost::asio::awaitable<bool> quick_validate(UiScreen& screen, UserEditorCtx& ctx, User& u);

boost::asio::awaitable<void> edit_user_page(UiScreen& screen, UserEditorCtx& ctx, int64_t id);
std::string call_row_text(const CallRec& c);
std::string user_answers_text(const Db& db, int64_t user);

// The form of one record: 30 fields, 31 with "Online now".
std::vector<Field> build_user_fields(const User& u, bool online);
// Takes an edited field into the record; the refusal text otherwise. The
// name check looks the name up (blocking: the pool or a test); the edit page
// looks it up first and hands in who holds it (`name_holder`).
std::optional<std::string> apply_user_field(UserEditorCtx& ctx, User& u, size_t index, const Field& field);
std::optional<std::string> apply_user_field(UserEditorCtx& ctx, User& u, size_t index, const Field& field,
                                            const std::optional<User>& name_holder);
// The user with that name (ignoring case), if any. A failed lookup passes
// on: the editor refuses the name with `name_unchecked` rather than take it
// unchecked.
std::optional<User> name_holder(const Db& db, std::string_view name);
// Logs a failed name lookup and gives the refusal the sysop reads.
std::string name_unchecked(std::string_view name, const Error& e);
std::optional<std::string> check_birth_date(std::string_view text);
std::optional<std::string> check_expiry_date(std::string_view text);

// The line-mode record screen and the inactive-users tool of the sysop menu.
boost::asio::awaitable<void> sysop_user_record(Session& s);
boost::asio::awaitable<void> sysop_inactive_users(Session& s);

}  // namespace kestrove
