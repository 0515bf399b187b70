// The users table: the User record, its queries and the password functions.
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/clock.hpp"
#include "base/unicase.hpp"
#include "base/text.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "db/internal.hpp"
#include "db/passwords.hpp"
#include "db/userimport.hpp"
#include "db/stats.hpp"

#include <sqlite3.h>

#include <exception>

namespace kestrove {

// ---------------------------------------------------------------------------
// Text helpers shared by the database modules

std::string_view trim_unicode_ws(std::string_view s) {
  // Offsets are in bytes, but the scan goes one code point at a time. U8_NEXT gives a negative c
  // for malformed UTF-8, which ends the trimming there, so broken bytes are kept. The result is a
  // view into the caller's buffer and must not outlive it.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  // Going backwards, start is the lower limit, so the two scans cannot cross. Text that is nothing
  // but white space already has start at n and comes back empty.
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) out += fmt::format("\\u{{{:x}}}", ch);
        else out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

DebugFields::DebugFields(std::string_view name) : out_(std::string(name) + " { ") {}

// The field functions call this first, so the comma goes before a field and none trails the last:
// num("id", 7) and then str("alias", "Bo") give id: 7, alias: "Bo".
void DebugFields::key(std::string_view field) {
  if (!first_) out_ += ", ";
  first_ = false;
  out_ += field;
  out_ += ": ";
}

DebugFields& DebugFields::num(std::string_view field, int64_t v) {
  key(field);
  out_ += std::to_string(v);
  return *this;
}

DebugFields& DebugFields::flag(std::string_view field, bool v) {
  key(field);
  out_ += v ? "true" : "false";
  return *this;
}

DebugFields& DebugFields::str(std::string_view field, std::string_view v) {
  key(field);
  out_ += debug_quote(v);
  return *this;
}

DebugFields& DebugFields::list(std::string_view field, const std::vector<std::string>& v) {
  key(field);
  out_ += "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out_ += ", ";
    out_ += debug_quote(v[i]);
  }
  out_ += "]";
  return *this;
}

std::string DebugFields::done() { return out_ + " }"; }

// ---------------------------------------------------------------------------
// Records

namespace {

// read_user takes these columns by position, so the order here and there must change together. The
// password hash is not among them and so never gets into a User.
constexpr const char* kUserColumns =
    "id, alias, real_name, location, email, level, created, last_on, first_on, calls, "
    "calls_today, minutes_today, minutes_per_day, posts, uploads, downloads, today, deleted, "
    "charset, hotkeys, pause, expert, cur_area, cur_door_section, cur_file_area, protocol, "
    "editor, flags1, flags2, flags3, flags4, exempt, restrict_, credits, upload_bytes, "
    "download_bytes, birth, gender, expire, note, cred_stamp";

// The running index ties each member to its place in kUserColumns. A column added in one place and
// not the other shifts the values after it into the wrong members.
User read_user(const Stmt& st) {
  User u;
  int i = 0;
  u.id = st.int64(i++);
  u.alias = st.text(i++);
  u.real_name = st.text(i++);
  u.location = st.text(i++);
  u.email = st.text(i++);
  // Keeps the low eight bits, so a stored level outside 0-255 wraps instead of failing: 300 is
  // read as 44.
  u.level = static_cast<uint8_t>(st.int64(i++) & 0xff);
  u.created = st.int64(i++);
  u.last_on = st.int64(i++);
  u.first_on = st.int64(i++);
  u.calls = st.int64(i++);
  u.calls_today = st.int64(i++);
  u.minutes_today = st.int64(i++);
  u.minutes_per_day = st.int64(i++);
  u.posts = st.int64(i++);
  u.uploads = st.int64(i++);
  u.downloads = st.int64(i++);
  u.today = st.int64(i++);
  u.deleted = st.flag(i++);
  u.charset = st.text(i++);
  u.hotkeys = st.flag(i++);
  u.pause = st.flag(i++);
  u.expert = st.flag(i++);
  u.cur_area = st.text(i++);
  u.cur_door_section = st.text(i++);
  u.cur_file_area = st.text(i++);
  u.protocol = st.text(i++);
  u.editor = st.text(i++);
  // Takes flags1 to flags4, so the array must have exactly four elements or the columns from
  // exempt on would be read one off.
  for (auto& f : u.flags) f = st.text(i++);
  u.exempt = st.text(i++);
  u.restrict = st.text(i++);
  u.credits = st.int64(i++);
  u.upload_bytes = st.int64(i++);
  u.download_bytes = st.int64(i++);
  u.birth = st.text(i++);
  u.gender = st.text(i++);
  u.expire = st.int64(i++);
  u.note = st.text(i++);
  u.cred_stamp = st.int64(i++);
  return u;
}

// The where text becomes part of the SQL, so it must be fixed text, with outside values passed as
// args and bound to ?1 onward. Just the first row is read; a query that can match several needs
// its own ORDER BY to make the choice certain.
std::optional<User> one_user(const Db& db, const std::string& where, auto&&... args) {
  DbReadGuard g(db);
  Stmt st(g, fmt::format("SELECT {} FROM users {}", kUserColumns, where));
  st.binds(args...);
  if (!st.step()) return std::nullopt;
  return read_user(st);
}

std::vector<User> many_users(const Db& db, const char* where) {
  DbReadGuard g(db);
  Stmt st(g, fmt::format("SELECT {} FROM users {}", kUserColumns, where));
  std::vector<User> out;
  while (st.step()) out.push_back(read_user(st));
  return out;
}

// The mark is the presence of this key in kv; its value is not looked at. User 42 has
// pw-nocase:42.
std::string nocase_key(int64_t id) { return "pw-nocase:" + std::to_string(id); }

}  // namespace

User user_default() { return User{}; }

// Lists the record for debugging. cred_stamp is left out, so two records that differ in it alone
// give the same text.
std::string debug_text(const User& u) {
  DebugFields d("User");
  d.num("id", u.id).str("alias", u.alias).str("real_name", u.real_name);
  d.str("location", u.location).str("email", u.email).num("level", u.level);
  d.num("created", u.created).num("last_on", u.last_on).num("first_on", u.first_on);
  d.num("calls", u.calls).num("calls_today", u.calls_today);
  d.num("minutes_today", u.minutes_today).num("minutes_per_day", u.minutes_per_day);
  d.num("posts", u.posts).num("uploads", u.uploads).num("downloads", u.downloads);
  d.num("today", u.today).flag("deleted", u.deleted).str("charset", u.charset);
  d.flag("hotkeys", u.hotkeys).flag("pause", u.pause).flag("expert", u.expert);
  d.str("cur_area", u.cur_area).str("cur_door_section", u.cur_door_section);
  d.str("cur_file_area", u.cur_file_area).str("protocol", u.protocol).str("editor", u.editor);
  d.list("flags", {u.flags.begin(), u.flags.end()});
  d.str("exempt", u.exempt).str("restrict", u.restrict).num("credits", u.credits);
  d.num("upload_bytes", u.upload_bytes).num("download_bytes", u.download_bytes);
  d.str("birth", u.birth).str("gender", u.gender).num("expire", u.expire).str("note", u.note);
  return d.done();
}

// ---------------------------------------------------------------------------
// Queries

std::optional<User> user_by_id(const Db& db, int64_t id) {
  return one_user(db, "WHERE id=?1", id);
}

// SQLite's NOCASE folds the ASCII letters only, so "BOB" finds "bob" but "É" does not find "é". A
// user marked deleted is found as well, and the caller has to look at that flag.
std::optional<User> user_by_alias(const Db& db, std::string_view alias) {
  return one_user(db, "WHERE alias=?1 COLLATE NOCASE", trim_unicode_ws(alias));
}

// Compares the stored name_key, which the functions here that write an alias work out with the
// same name_lookalike_key. Several users can share a key; the lowest id wins, and deleted users
// count too.
std::optional<User> user_by_lookalike(const Db& db, std::string_view name) {
  return one_user(db, "WHERE name_key=?1 ORDER BY id LIMIT 1", name_lookalike_key(trim_unicode_ws(name)));
}

std::vector<User> list_users(const Db& db) {
  return many_users(db, "WHERE deleted=0 ORDER BY id");
}

std::vector<User> list_all_users(const Db& db) { return many_users(db, "ORDER BY id"); }

namespace {

// The statement of the sysop's user list hands each row to listed_user(),
// with the list's sink bound to ?1 as a pointer only this program can bind:
// the row's values come as the function's arguments, with none of the
// column calls a row read through the statement takes for each column (a
// thousand rows of eleven columns were most of the list's cost). It is
// called from the WHERE clause and is never true, so the whole scan is one
// step of the statement rather than one a row.
constexpr const char* kListedUserSink = "kestrove.listed_user";
constexpr int kListedUserArgs = 13;  // the sink, `deleted` and the row's eleven
// Names for the type errors, in the order of the SQL arguments after the sink. The index is
// therefore one less than the argument's: "id" is column 1 here and v[2] in the call.
constexpr const char* kListedUserColumns[] = {"deleted", "id",     "alias",     "real_name", "location",
                                              "level",   "flags1", "exempt",    "restrict_", "credits",
                                              "calls",   "last_on"};

// Lives on the stack of each_listed_user for one run of the statement. It carries the caller's
// function in, and brings out the exception that must not pass through SQLite. last_id starts at
// the lowest value so that the first row passes the order check.
struct ListedUserSink {
  const std::function<void(const UserListRow&)>* row = nullptr;
  std::exception_ptr failure;
  int64_t last_id = INT64_MIN;
};

// As Stmt's getters insist on the stored type.
int64_t listed_int(sqlite3_value** v, int col) {
  const int t = sqlite3_value_type(v[col + 1]);
  if (t != SQLITE_INTEGER) cell_type_error(kListedUserColumns[col], "integer", t);
  return sqlite3_value_int64(v[col + 1]);
}

// SQLite's argument values last only for the one call of listed_user, so the view must not be kept
// beyond it.
std::string_view listed_text(sqlite3_value** v, int col) {
  const int t = sqlite3_value_type(v[col + 1]);
  if (t != SQLITE_TEXT) cell_type_error(kListedUserColumns[col], "text", t);
  return cell_text(v[col + 1]);
}

void listed_user(sqlite3_context* cx, int argc, sqlite3_value** v) {
  // The sink is the same for every row of a run: looked up on the first.
  auto* sink = static_cast<ListedUserSink*>(sqlite3_get_auxdata(cx, 0));
  // The argument count is checked before v is touched. The auxiliary data is a cache that SQLite
  // may drop at will, in which case the pointer is simply looked up again. It gets no destructor
  // because the sink belongs to each_listed_user.
  if (!sink && argc == kListedUserArgs) {
    sink = static_cast<ListedUserSink*>(sqlite3_value_pointer(v[0], kListedUserSink));
    if (sink) sqlite3_set_auxdata(cx, 0, sink, nullptr);
  }
  // sqlite3_value_pointer gives null unless the argument was bound as a pointer under the same
  // type name, so a call with a number or text for the sink ends here.
  if (!sink) {
    sqlite3_result_error(cx, "listed_user() is the user list's own", -1);
    return;
  }
  // Nothing may be thrown through SQLite: what the row's function threw
  // ends the statement and is thrown again once it has.
  try {
    // Set before anything can return early, so that a deleted row and a delivered one both make
    // the WHERE clause false.
    sqlite3_result_int(cx, 0);
    if (listed_int(v, 0) != 0) return;  // marked deleted
    UserListRow r;
    r.id = listed_int(v, 1);
    // The rows come as the table is scanned, which is by id; the ORDER BY
    // cannot sort rows the statement never gives, so a plan that scanned
    // in another order would show here.
    if (r.id <= sink->last_id) throw Error("the user list's rows came out of order");
    sink->last_id = r.id;
    r.alias = listed_text(v, 2);
    r.real_name = listed_text(v, 3);
    r.location = listed_text(v, 4);
    r.level = listed_int(v, 5) & 0xff;  // as the record reads it
    r.flags1 = listed_text(v, 6);
    r.exempt = listed_text(v, 7);
    r.restrict = listed_text(v, 8);
    r.credits = listed_int(v, 9);
    r.calls = listed_int(v, 10);
    r.last_on = listed_int(v, 11);
    (*sink->row)(r);
  } catch (...) {
    // Keeps the original exception for each_listed_user to throw again; the error result below it
    // is there to stop the scan.
    sink->failure = std::current_exception();
    sqlite3_result_error(cx, "the user list's row was not taken", -1);
  }
}

}  // namespace

// SQLite functions belong to one connection, so this must have run on a connection before
// each_listed_user can prepare its statement there.
void add_listed_user_function(sqlite3* conn) {
  // Direct only: no view or trigger in a file can call it.
  const int rc = sqlite3_create_function_v2(conn, "listed_user", kListedUserArgs, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                            nullptr, listed_user, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw Error(std::string("the user list's function: ") + sqlite3_errstr(rc));
}

// The function given runs inside the statement's step with the read guard held, so it should be
// quick. If it throws, the list stops at that row and the exception reaches the caller as it was
// thrown; rows handed over earlier stay handed over.
void each_listed_user(const Db& db, const std::function<void(const UserListRow&)>& row) {
  DbReadGuard g(db);
  Stmt st(g,
          "SELECT 1 FROM users WHERE listed_user(?1, deleted, id, alias, real_name, location, level, flags1, exempt, "
          "restrict_, credits, calls, last_on) ORDER BY id");
  ListedUserSink sink;
  sink.row = &row;
  st.bind_pointer(1, &sink, kListedUserSink);
  try {
    st.run();
  } catch (...) {
    // The statement's own error would say no more than that a row was not taken, so the exception
    // behind it is preferred. Without one, the failure came from SQLite or the statement and goes
    // on as it is.
    if (sink.failure) std::rethrow_exception(sink.failure);
    throw;
  }
  if (sink.failure) std::rethrow_exception(sink.failure);
}

// COUNT(*) gives one row even for an empty table, so the result of step() needs no check.
int64_t count_users(const Db& db) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT COUNT(*) FROM users WHERE deleted=0");
  st.step();
  return st.int64(0);
}

namespace {

// Writes the row of u.id; when there is none, nothing changes and nothing is reported. password,
// created and cred_stamp are not touched, so a profile save cannot undo a password change.
// name_key is worked out again from the alias, which keeps user_by_lookalike in step. The bound
// values must follow the numbers ?1 to ?40.
void save_user_row(DbGuard& g, const User& u) {
  Stmt st(g,
          "UPDATE users SET alias=?2, real_name=?3, location=?4, email=?5, level=?6, last_on=?7, "
          "first_on=?8, calls=?9, calls_today=?10, minutes_today=?11, minutes_per_day=?12, "
          "posts=?13, uploads=?14, downloads=?15, today=?16, deleted=?17, charset=?18, "
          "hotkeys=?19, pause=?20, expert=?21, cur_area=?22, cur_door_section=?23, "
          "cur_file_area=?24, protocol=?25, editor=?26, flags1=?27, flags2=?28, flags3=?29, "
          "flags4=?30, exempt=?31, restrict_=?32, credits=?33, upload_bytes=?34, "
          "download_bytes=?35, birth=?36, gender=?37, expire=?38, note=?39, name_key=?40 WHERE id=?1");
  st.binds(u.id, u.alias, u.real_name, u.location, u.email, u.level, u.last_on, u.first_on,
           u.calls, u.calls_today, u.minutes_today, u.minutes_per_day, u.posts, u.uploads,
           u.downloads, u.today, u.deleted, u.charset, u.hotkeys, u.pause, u.expert, u.cur_area,
           u.cur_door_section, u.cur_file_area, u.protocol, u.editor, u.flags[0], u.flags[1],
           u.flags[2], u.flags[3], u.exempt, u.restrict, u.credits, u.upload_bytes,
           u.download_bytes, u.birth, u.gender, u.expire, u.note, name_lookalike_key(u.alias));
  st.run();
}

}  // namespace

// Puts u's counters and credits in the row along with the rest, so an old copy would bring back
// old counts. save_user_changes writes just what differs, and take_user_counts refreshes a copy.
void save_user(const Db& db, const User& u) {
  DbGuard g(db);
  save_user_row(g, u);
}

// The columns save_user writes, with their members.
#define KESTROVE_USER_COLUMNS(X)                                                              \
  X("alias", alias) X("real_name", real_name) X("location", location) X("email", email)     \
  X("level", level) X("last_on", last_on) X("first_on", first_on) X("calls", calls)         \
  X("calls_today", calls_today) X("minutes_today", minutes_today)                           \
  X("minutes_per_day", minutes_per_day) X("posts", posts) X("uploads", uploads)             \
  X("downloads", downloads) X("today", today) X("deleted", deleted) X("charset", charset)   \
  X("hotkeys", hotkeys) X("pause", pause) X("expert", expert) X("cur_area", cur_area)       \
  X("cur_door_section", cur_door_section) X("cur_file_area", cur_file_area)                 \
  X("protocol", protocol) X("editor", editor) X("flags1", flags[0]) X("flags2", flags[1])   \
  X("flags3", flags[2]) X("flags4", flags[3]) X("exempt", exempt) X("restrict_", restrict)  \
  X("credits", credits) X("upload_bytes", upload_bytes) X("download_bytes", download_bytes) \
  X("birth", birth) X("gender", gender) X("expire", expire) X("note", note)

// The column list is gone through twice with the same comparison: first to write the SET clauses,
// then to bind the values. Both passes must pick the same members in the same order. If level and
// posts differ, the clauses are level=?2 and posts=?3, ?1 being the id. The caller holds the lock.
void save_user_changes_on(sqlite3* conn, const User& before, const User& after) {
  std::string sets;
  int n = 1;
#define KESTROVE_SET_CLAUSE(column, member)                                 \
  if (!(before.member == after.member)) {                                  \
    sets += fmt::format("{}{}=?{}", sets.empty() ? "" : ", ", column, ++n); \
  }
  KESTROVE_USER_COLUMNS(KESTROVE_SET_CLAUSE)
#undef KESTROVE_SET_CLAUSE
  if (sets.empty()) return;
  // The look-alike key is derived from the alias and has to change with it. It comes last in both
  // passes, so it takes the number after the changed columns.
  const bool renamed = before.alias != after.alias;
  if (renamed) sets += fmt::format(", name_key=?{}", ++n);
  Stmt st(conn, "UPDATE users SET " + sets + " WHERE id=?1");
  st.bind(1, after.id);
  int i = 1;
#define KESTROVE_BIND_CHANGED(column, member) \
  if (!(before.member == after.member)) st.bind(++i, after.member);
  KESTROVE_USER_COLUMNS(KESTROVE_BIND_CHANGED)
#undef KESTROVE_BIND_CHANGED
  if (renamed) st.bind(++i, name_lookalike_key(after.alias));
  st.run();
}

#undef KESTROVE_USER_COLUMNS

void save_user_changes(const Db& db, const User& before, const User& after) {
  // Saves taking the write lock when nothing differs. A difference in a member outside the column
  // list gets past this, but ends at the empty SET list.
  if (before == after) return;
  DbGuard g(db);
  save_user_changes_on(g.conn(), before, after);
}

User create_user(const Db& db, std::string_view alias, std::string_view password, uint8_t level,
                 int64_t minutes_per_day) {
  // Done before the lock is taken, because password hashing is slow and other users of the
  // database would have to wait for it.
  const std::string hash = hash_password(password);
  const int64_t now = now_unix();
  {
    DbGuard g(db);
    Stmt(g,
         "INSERT INTO users (alias, password, level, created, minutes_per_day, name_key) VALUES (?1, ?2, "
         "?3, ?4, ?5, ?6)")
        .binds(alias, hash, level, now, minutes_per_day, name_lookalike_key(alias))
        .run();
  }
  // The insert names just a few columns; reading the row back gives the caller the id and the
  // table's defaults for the others. The guard's block has ended by now, as this lookup takes its
  // own.
  auto u = user_by_alias(db, alias);
  if (!u) throw Error("user vanished");
  return *u;
}

// The password is stored as "!", which is no PHC string, so stored_password_matches refuses
// whatever is typed until a real hash is set. The id is read while the lock is still held, before
// another insert can change the last rowid.
int64_t import_user(const Db& db, std::optional<int64_t> fixed_id, const User& u) {
  int64_t id;
  {
    DbGuard g(db);
    Stmt(g,
         "INSERT INTO users (id, alias, password, level, created, minutes_per_day, name_key) VALUES (?1, "
         "?2, '!', ?3, ?4, ?5, ?6)")
        .binds(fixed_id, u.alias, u.level, u.created, u.minutes_per_day, name_lookalike_key(u.alias))
        .run();
    id = db_last_rowid(g.conn());
  }
  // save_user finds the row by id, and u may carry another id than the one the row was given.
  User copy = u;
  copy.id = id;
  save_user(db, copy);
  return id;
}

int64_t import_user_with_password(const Db& db, std::optional<int64_t> fixed_id, const User& u,
                                  const ImportedPassword& password) {
  DbGuard g(db);
  return db_transaction(
      g.conn(),
      [&] {
        // created is set here because save_user_row does not write it. name_key can be left out,
        // since save_user_row fills it in within the same transaction.
        Stmt(g,
             "INSERT INTO users (id, alias, password, level, created, minutes_per_day) VALUES (?1, "
             "?2, ?3, ?4, ?5, ?6)")
            .binds(fixed_id, u.alias, password.hash.empty() ? std::string("!") : password.hash, u.level,
                   u.created, u.minutes_per_day)
            .run();
        User copy = u;
        copy.id = db_last_rowid(g.conn());
        save_user_row(g, copy);
        // The other branch deletes the mark, since one left under the same id by an earlier
        // account would otherwise apply to this user.
        if (!password.hash.empty() && password.nocase)
          Stmt(g, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, '1')").binds(nocase_key(copy.id)).run();
        else
          Stmt(g, "DELETE FROM kv WHERE key=?1").binds(nocase_key(copy.id)).run();
        return copy.id;
      },
      Transaction::Mode::Immediate);
}

std::optional<int64_t> store_password_hash(const Db& db, int64_t user_id, const std::string& hash) {
  // The hash and the stamp in one statement: no session can pass the new
  // password's check and still hold the old stamp. The no-case mark goes
  // in the same transaction.
  DbGuard g(db);
  return db_transaction(g.conn(), [&]() -> std::optional<int64_t> {
    std::optional<int64_t> stamp;
    {
      // RETURNING gives the stamp after the increase: a stored 4 becomes 5 and 5 is returned. With
      // no such user there is no row, and the caller gets nullopt.
      Stmt st(g, "UPDATE users SET password=?1, cred_stamp=cred_stamp+1 WHERE id=?2 RETURNING cred_stamp");
      st.binds(hash, user_id);
      if (st.step()) stamp = st.int64(0);
      st.run();
    }
    // The mark belongs to the old password. Left in place beside a new password "ABC", it would
    // let "abc" in as well.
    Stmt(g, "DELETE FROM kv WHERE key=?1").binds(nocase_key(user_id)).run();
    return stamp;
  });
}

std::optional<int64_t> set_password(const Db& db, int64_t user_id, std::string_view password) {
  return store_password_hash(db, user_id, hash_password(password));
}

// Gives nullopt for a deleted user just as for a missing one. store_password_hash raises the
// stamp, so a value remembered from before a password change no longer equals this one.
std::optional<int64_t> user_cred_stamp(const Db& db, int64_t user_id) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT cred_stamp FROM users WHERE id=?1 AND deleted=0");
  st.binds(user_id);
  if (!st.step()) return std::nullopt;
  return st.int64(0);
}

// An unknown id throws instead of giving an empty hash. The read guard's block ends before kv_get,
// which is given the Db and not the guard.
StoredPassword stored_password(const Db& db, int64_t user_id) {
  StoredPassword out;
  {
    DbReadGuard g(db);
    Stmt st(g, "SELECT password FROM users WHERE id=?1");
    st.binds(user_id);
    if (!st.step()) throw Error("no user #" + std::to_string(user_id));
    out.hash = st.text(0);
  }
  out.nocase = kv_get(db, nocase_key(user_id)).has_value();
  return out;
}

// A hash that is not a PHC string, such as the "!" of an account without a password, fails at
// once. The password is tried as typed first. For a marked user it is then tried in upper case: if
// the old system kept "SECRET", typing "Secret" fails the first check and passes the second.
bool stored_password_matches(const StoredPassword& stored, std::string_view password) {
  if (!is_phc_string(stored.hash)) return false;
  if (verify_password_hash(stored.hash, password)) return true;
  if (!stored.nocase) return false;
  return verify_password_hash(stored.hash, unicode_upper(password));
}

bool check_password(const Db& db, int64_t user_id, std::string_view password) {
  return stored_password_matches(stored_password(db, user_id), password);
}

// Call this after the hash has been stored, since store_password_hash deletes the mark.
void mark_password_nocase(const Db& db, int64_t user_id) {
  DbGuard g(db);
  Stmt(g, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, '1')")
      .binds(nocase_key(user_id))
      .run();
}

namespace {

// "column + ?N" that stops at the ends of the 64-bit range: SQLite would
// turn an overflowing sum into a floating-point value, which the readers
// refuse.
std::string saturating_add(std::string_view column, int param) {
  // The limits are tested by subtracting from the end of the range, which cannot itself overflow.
  // With the column at 9223372036854775800 and 10 to add, the first test compares it with
  // 9223372036854775797, and the result is the maximum. The lowest value is written as a
  // subtraction because 9223372036854775808 is no 64-bit integer. column goes into the SQL as text
  // and must be a fixed name.
  return fmt::format(
      "CASE WHEN ?{1} > 0 AND {0} > 9223372036854775807 - ?{1} THEN 9223372036854775807 "
      "WHEN ?{1} < 0 AND {0} < -9223372036854775807 - 1 - ?{1} THEN -9223372036854775807 - 1 "
      "ELSE {0} + ?{1} END",
      column, param);
}

std::string one_more(std::string_view column) {
  return fmt::format("CASE WHEN {0} < 9223372036854775807 THEN {0} + 1 ELSE {0} END", column);
}

// Negating INT64_MIN overflows, which is undefined in C++, so it gives the nearest value there is.
int64_t negated(int64_t v) { return v == INT64_MIN ? INT64_MAX : -v; }

// Runs an UPDATE of one user that ends in RETURNING the row's columns.
std::optional<User> update_returning(const DbGuard& g, const std::string& sql, auto&&... args) {
  // The sql must end after its WHERE clause, as RETURNING is added to it. The User holds the row
  // as the update left it, with no second query in which another change could slip in; nullopt
  // means that no row matched.
  Stmt st(g, sql + fmt::format(" RETURNING {}", kUserColumns));
  st.binds(args...);
  if (!st.step()) return std::nullopt;
  User u = read_user(st);
  st.run();
  return u;
}

}  // namespace

// For callers that hold the lock already; add_user_post takes it for the others. credits may be
// negative, and unlike in add_user_download the balance is not held at 0.
std::optional<User> add_user_post_on(sqlite3* conn, int64_t user_id, int64_t credits) {
  Stmt st(conn, fmt::format("UPDATE users SET posts={}, credits={} WHERE id=?1 RETURNING {}", one_more("posts"),
                            saturating_add("credits", 2), kUserColumns));
  st.binds(user_id, credits);
  if (!st.step()) return std::nullopt;
  User u = read_user(st);
  st.run();
  return u;
}

std::optional<User> add_user_post(const Db& db, int64_t user_id, int64_t credits) {
  DbGuard g(db);
  return add_user_post_on(g.conn(), user_id, credits);
}

std::optional<User> add_user_upload(const Db& db, int64_t user_id, int64_t bytes,
                                    int64_t credits) {
  std::optional<User> stored;
  {
    DbGuard g(db);
    stored = update_returning(
        g,
        fmt::format("UPDATE users SET uploads={}, upload_bytes={}, credits={} WHERE id=?1",
                    one_more("uploads"), saturating_add("upload_bytes", 2),
                    saturating_add("credits", 3)),
        user_id, bytes, credits);
  }
  // Outside the guard's block on purpose: stats_add takes the Db lock itself and must not be
  // called with it held.
  stats_add(db, {StatKind::Upload, bytes});
  return stored;
}

std::optional<User> add_user_download(const Db& db, int64_t user_id, int64_t bytes,
                                      int64_t charge) {
  // The charge is added as a negative amount, so the one saturating sum serves both ways, and MAX
  // holds the balance at 0: 30 credits less a charge of 50 gives 0, not -20.
  DbGuard g(db);
  return update_returning(
      g,
      fmt::format("UPDATE users SET downloads={}, download_bytes={}, credits=MAX({}, 0) WHERE id=?1",
                  one_more("downloads"), saturating_add("download_bytes", 2),
                  saturating_add("credits", 3)),
      user_id, bytes, negated(charge));
}

std::optional<User> add_user_call(const Db& db, int64_t user_id, int64_t today,
                                  int64_t day_credits, int64_t now) {
  DbGuard g(db);
  // Makes the day's reset and the count one step, with the write lock taken at the start. On the
  // first call of a day the first UPDATE clears the day's counts and adds day_credits, and the
  // second brings calls_today to 1. The next call finds today already set, gets no further credits
  // and makes it 2. In the other order the reset would wipe out the call just counted.
  Transaction tx(g.conn(), Transaction::Mode::Immediate);
  // The first call of a day starts the day's counts; a second node of the
  // same user logging on at the same moment finds the day started.
  Stmt(g, fmt::format("UPDATE users SET today=?2, calls_today=0, minutes_today=0, credits={} "
                      "WHERE id=?1 AND today<>?2",
                      saturating_add("credits", 3)))
      .binds(user_id, today, day_credits)
      .run();
  std::optional<User> stored = update_returning(
      g,
      fmt::format("UPDATE users SET calls={}, calls_today={}, last_on=?2, "
                  "first_on=CASE WHEN first_on=0 THEN ?2 ELSE first_on END WHERE id=?1",
                  one_more("calls"), one_more("calls_today")),
      user_id, now);
  tx.commit();
  return stored;
}

// Adds to the stored value instead of writing a total, so two sessions of the same user do not
// overwrite each other's minutes. The caller holds the lock.
void add_user_minutes_on(sqlite3* conn, int64_t user_id, int64_t minutes) {
  Stmt(conn, fmt::format("UPDATE users SET minutes_today={} WHERE id=?1", saturating_add("minutes_today", 2)))
      .binds(user_id, minutes)
      .run();
}

void add_user_minutes(const Db& db, int64_t user_id, int64_t minutes) {
  DbGuard g(db);
  add_user_minutes_on(g.conn(), user_id, minutes);
}

// Takes over the counts that the post, upload and download functions change in the database, and
// leaves the other members of copy alone, so edits not yet saved are kept. Calls and minutes are
// not taken over.
void take_user_counts(User& copy, const User& stored) {
  copy.posts = stored.posts;
  copy.uploads = stored.uploads;
  copy.downloads = stored.downloads;
  copy.upload_bytes = stored.upload_bytes;
  copy.download_bytes = stored.download_bytes;
  copy.credits = stored.credits;
}

std::optional<User> find_user(const Db& db, std::string_view text) {
  // "12", "#12" and " ##12 " all mean the user with id 12. Text that reads as a number is not
  // tried as an alias afterwards, even when no such id exists. Otherwise the alias lookup gets the
  // text as given, with its leading # signs. Deleted users can be returned.
  std::string_view rest = trim_unicode_ws(text);
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  if (auto id = parse_signed(rest)) return user_by_id(db, *id);
  return user_by_alias(db, text);
}

std::optional<User> sysop_account(const Db& db, std::string_view sysop_name) {
  // The CASE sorts a matching alias before the others, and the id decides among the rest. With
  // sysops 3 and 7, the name of user 7 gives 7 and an unknown name gives 3.
  return one_user(db,
                  "WHERE deleted=0 AND level>=90 ORDER BY CASE WHEN alias=?1 COLLATE NOCASE THEN 0 ELSE 1 END, id "
                  "LIMIT 1",
                  trim_unicode_ws(sysop_name));
}

// Here user 1 comes before the name, the reverse of sysop_account: if users 1 and 7 both qualify
// and the name is that of 7, this returns 1 and sysop_account returns 7. The last resort is the
// lowest id that qualifies, as list_users is sorted by id and has no deleted users.
std::optional<User> find_sysop_user(const Db& db, std::string_view sysop_name) {
  auto is_sysop = [](const User& u) { return !u.deleted && u.level >= 90; };
  if (auto u = user_by_id(db, 1); u && is_sysop(*u)) return u;
  if (auto u = user_by_alias(db, sysop_name); u && is_sysop(*u)) return u;
  for (auto& u : list_users(db))
    if (u.level >= 90) return u;
  return std::nullopt;
}

}  // namespace kestrove
