// The one SQLite database (kestrove.db): the shared connection `Db`, a small
// statement helper, transactions, backups, and the query functions on the core
// tables (users, messages, read pointers, files, callers, the activity log,
// the key-value store, oneliners and the automessage).
//
// Writes go through the one write connection, serialised by its lock
// (DbGuard / db_lock). Reads go through a small pool of WAL read connections
// (DbReadGuard / db_read): each sees the last committed state and never
// waits for a write in progress, so a long import, a toss or a backup does
// not stall log-ons and menus. Every query function takes the Db first and
// the connection it needs for its own statements only, releasing it before
// returning; callers must not hold the write lock while calling one.
// Everything here blocks: coroutines await it with db_call (db/call.hpp).
// Outside text is only ever bound as a parameter; table and column names
// come from fixed lists.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrove {

// ---------------------------------------------------------------------------
// Connection

// A failure reported by SQLite. The result codes let a caller tell a taken
// name (a unique constraint) or a busy file from other failures.
class DbError : public Error {
 public:
  DbError(std::string text, int code, int extended_code);
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_; }
  bool is_unique_violation() const noexcept;
  bool is_busy() const noexcept;

 private:
  int code_;
  int extended_;
};

// Builds the DbError for the last failure on a connection.
DbError db_error(sqlite3* conn, int rc);

class DbGuard;
class DbReadGuard;

// A shared handle to the database: the write connection and the pool of read
// connections. Copies share them; they are closed when the last copy goes.
// An empty Db (default-made) has none.
class Db {
 public:
  Db() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(shared_); }
  const std::filesystem::path& path() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  friend class DbGuard;
  friend class DbReadGuard;
  friend size_t db_open_readers(const Db&);
  friend void db_let_writers_in(const Db&);
  friend void db_vacuum_into(const Db&, const std::filesystem::path&);
  friend Db db_open(const std::filesystem::path&, std::chrono::milliseconds);
};

// Exclusive use of the write connection while it lives. Also the one to use
// for reads that must see this connection's own uncommitted writes (inside a
// transaction).
class DbGuard {
 public:
  explicit DbGuard(const Db& db);
  ~DbGuard();
  DbGuard(DbGuard&& o) noexcept;
  DbGuard& operator=(DbGuard&& o) noexcept;
  sqlite3* conn() const noexcept { return conn_; }
  // Gives up the lock early; conn() must not be used afterwards.
  void unlock();

 private:
  std::shared_ptr<Db::Shared> keep_;
  sqlite3* conn_ = nullptr;  // set while the lock is held
};

// Use of one read connection while it lives, for read-only statements of
// one's own. It sees what was committed before its first statement began;
// any attempt to write through it fails. Guards on different threads use
// different connections and never wait for each other or for the writer.
// A database that lives in memory only (":memory:") has no separate
// readers: there the guard takes the write connection's lock.
class DbReadGuard {
 public:
  explicit DbReadGuard(const Db& db);
  ~DbReadGuard();
  DbReadGuard(DbReadGuard&& o) noexcept;
  DbReadGuard& operator=(DbReadGuard&&) = delete;
  sqlite3* conn() const noexcept { return conn_; }

 private:
  std::shared_ptr<Db::Shared> keep_;
  bool holds_writer_ = false;  // only without a read pool
  sqlite3* conn_ = nullptr;
};

// Opens (creating and migrating when needed) the database file. Failures
// carry the context "database " and the path. A file made by a newer
// version of the program (a higher schema version) is refused untouched.
Db db_open(const std::filesystem::path& path,
           std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(10000));
// The write lock, for callers that run statements of their own.
DbGuard db_lock(const Db& db);
// For a long writer between two of its transactions, called without the
// lock: returns once the writers waiting for the lock now have had it, so
// a batch import or a toss lets a log-on's write through between batches.
void db_let_writers_in(const Db& db);
// A read connection, for callers that only read.
DbReadGuard db_read(const Db& db);

// The schema version (PRAGMA user_version) this program makes and
// understands: the number of migrations it knows.
int db_schema_version();
// Read connections open now, idle or in use (for tests and the benchmarks).
size_t db_open_readers(const Db& db);

// Tables that other subsystems own but that are made when the database opens.
void create_event_runs_table(sqlite3* conn);
void create_user_answers_table(sqlite3* conn);

// ---------------------------------------------------------------------------
// Statements

// One prepared statement. Parameters are numbered from 1; column getters
// insist on the stored type and throw a type error otherwise.
class Stmt {
 public:
  Stmt(sqlite3* conn, std::string_view sql);
  Stmt(const DbGuard& g, std::string_view sql) : Stmt(g.conn(), sql) {}
  Stmt(const DbReadGuard& g, std::string_view sql) : Stmt(g.conn(), sql) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}

  template <class T>
  Stmt& bind(int index, const T& v) {
    if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
      bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      bind_int(index, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) >= 8) {
      // Saturates: SQLite integers are signed 64-bit.
      bind_int(index, v > static_cast<T>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      bind_int(index, static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      bind_double(index, static_cast<double>(v));
    } else if constexpr (requires { v.has_value(); *v; }) {
      if (v) bind(index, *v);
      else bind_null(index);
    } else {
      bind_text(index, std::string_view(v));
    }
    return *this;
  }
  // Binds the values to ?1, ?2, ... in order.
  template <class... A>
  Stmt& binds(const A&... a) {
    int i = 1;
    (bind(i++, a), ...);
    return *this;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps to the end, ignoring any rows.
  void run();
  // Makes the statement ready to run again (bindings are kept).
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  int64_t int64(int col) const;                // requires an integer
  std::optional<int64_t> opt_int64(int col) const;  // NULL gives none
  bool flag(int col) const;                    // integer, true when not 0
  std::string text(int col) const;             // requires text

 private:
  void bind_null(int i);
  void bind_int(int i, int64_t v);
  void bind_double(int i, double v);
  void bind_text(int i, std::string_view v);
  [[noreturn]] void type_error(int col, const char* wanted) const;
  sqlite3* conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs one or more statements without parameters.
void db_exec(sqlite3* conn, const char* sql);
int64_t db_last_rowid(sqlite3* conn);
int64_t db_changes(sqlite3* conn);

// A transaction on a connection the caller holds. Outside a transaction it
// begins one; inside one it makes a savepoint, so helpers nest. Unless
// commit() succeeded, it is rolled back when it goes out of scope, so a
// failure or an exception inside it keeps nothing.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(sqlite3* conn, Mode mode = Mode::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  void rollback() noexcept;
  sqlite3* conn_;
  std::string savepoint_;  // empty for a top-level transaction
  bool done_ = false;
};

// Runs fn inside a Transaction and commits when it returns normally.
template <class F>
decltype(auto) db_transaction(sqlite3* conn, F&& fn,
                              Transaction::Mode mode = Transaction::Mode::Deferred) {
  Transaction t(conn, mode);
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    t.commit();
  } else {
    auto result = fn();
    t.commit();
    return result;
  }
}

// ---------------------------------------------------------------------------
// Backups

// The pacing of db_backup's retries while the destination is busy.
struct BackupPacing {
  int attempts = 200;
  std::chrono::milliseconds pause{50};
};
// Copies the database with SQLite's online backup, read through a read
// connection in one step, so the copy is one consistent state while reads
// and writes go on. It blocks (and sleeps between busy retries), so callers
// on the network threads run it on the blocking pool.
void db_backup(const Db& db, const std::filesystem::path& dest, const BackupPacing& pacing = {});
// Writes a compacted copy with "VACUUM INTO" (through a read connection, so
// writes go on meanwhile); an existing non-empty destination is refused.
void db_vacuum_into(const Db& db, const std::filesystem::path& dest);

// ---------------------------------------------------------------------------
// Users

struct User {
  int64_t id = 0;
  std::string alias;
  std::string real_name;
  std::string location;
  std::string email;
  uint8_t level = 0;
  int64_t created = 0;
  int64_t last_on = 0;
  int64_t first_on = 0;
  int64_t calls = 0;
  int64_t calls_today = 0;
  int64_t minutes_today = 0;
  int64_t minutes_per_day = 0;
  int64_t posts = 0;
  int64_t uploads = 0;
  int64_t downloads = 0;
  int64_t today = 0;
  bool deleted = false;
  std::string charset;
  bool hotkeys = false;
  bool pause = false;
  bool expert = false;
  std::string cur_area;
  std::string cur_door_section;
  std::string cur_file_area;
  std::string protocol;
  std::string editor;
  std::array<std::string, 4> flags;
  std::string exempt;
  std::string restrict;  // the column is restrict_
  int64_t credits = 0;
  int64_t upload_bytes = 0;
  int64_t download_bytes = 0;
  std::string birth;
  std::string gender;
  int64_t expire = 0;
  std::string note;

  bool operator==(const User&) const = default;
};

// The empty record (not a new row's column defaults).
User user_default();
// "User { id: 1, alias: \"bob\", ... }"
std::string debug_text(const User& u);

std::optional<User> user_by_id(const Db& db, int64_t id);
std::optional<User> user_by_alias(const Db& db, std::string_view alias);
std::vector<User> list_users(const Db& db);       // not deleted, by id
std::vector<User> list_all_users(const Db& db);   // deleted ones too
int64_t count_users(const Db& db);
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
void set_password(const Db& db, int64_t user_id, std::string_view password);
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
void store_password_hash(const Db& db, int64_t user_id, const std::string& hash);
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
// Copies what the statements above change (posts, uploads, downloads, the
// byte totals and credits) from the stored row into a session's copy.
void take_user_counts(User& copy, const User& stored);
// A user named by alias, or by number with a leading "#".
std::optional<User> find_user(const Db& db, std::string_view text);
std::optional<User> find_sysop_user(const Db& db, std::string_view sysop_name);

// ---------------------------------------------------------------------------
// Messages

struct Msg {
  int64_t id = 0;
  std::string area;
  int64_t num = 0;
  std::string from_name;
  int64_t from_user = 0;
  std::string to_name;
  int64_t to_user = 0;
  std::string subject;
  int64_t date = 0;
  int32_t tz = 0;
  std::string body;
  int64_t reply_to = 0;
  std::string msgid;
  std::string reply_msgid;
  std::string origin;
  std::string from_net;
  std::string to_net;
  bool private_ = false;  // the column is private
  bool read = false;
  bool deleted = false;   // deleted or held
  std::string extra;

  bool operator==(const Msg&) const = default;
};

struct ImportCounts {
  int64_t added = 0;
  int64_t duplicates = 0;
  int64_t renumbered = 0;
  bool operator==(const ImportCounts&) const = default;
};

Msg post_msg(const Db& db, const Msg& m);
// post_msg that also keeps Message-IDs unique within the area: while a
// message of the area (in any state) holds the Message-ID, `next_msgid`
// turns it into the next one to try. Checked under the same hold of the
// lock as the insert, so two posts in one second never share one.
Msg post_msg(const Db& db, const Msg& m,
             const std::function<std::string(std::string_view)>& next_msgid);
// Stores a batch of messages from elsewhere (a packet, an import): a
// message already stored (area, Message-ID, date, sender and subject alike)
// counts as a duplicate, a taken number is renumbered. The batch is written
// in transactions of kImportBatch messages, and the write lock is given up
// between them, so the other writers (a log-on, a post) wait for one short
// batch rather than the whole import. A failure takes back every message the
// call stored, so as before a failed import keeps nothing; readers may see
// the batch arrive part by part. `between` (when set) runs between two
// transactions, without the lock, with the number of messages done.
inline constexpr size_t kImportBatch = 1000;
ImportCounts import_msgs(const Db& db, const std::vector<Msg>& msgs);
ImportCounts import_msgs(const Db& db, const std::vector<Msg>& msgs,
                         const std::function<void(size_t done)>& between);
std::optional<Msg> msg_by_id(const Db& db, int64_t id);
std::optional<Msg> msg_by_num(const Db& db, std::string_view area, int64_t num);
bool msgid_exists(const Db& db, std::string_view area, std::string_view msgid);
std::vector<Msg> msgs_after(const Db& db, std::string_view area, int64_t num, int64_t limit);
std::vector<Msg> msgs_before(const Db& db, std::string_view area, int64_t num, int64_t limit);
std::vector<Msg> msgs_to_name_after(const Db& db, std::string_view area, int64_t num,
                                    std::string_view to_name);
std::vector<Msg> recent_public_msgs(const Db& db, int64_t limit);
std::vector<Msg> mail_for_user(const Db& db, int64_t user, bool only_unread);
std::vector<Msg> mail_from_user(const Db& db, int64_t user);
std::vector<Msg> held_msgs(const Db& db);
// kind "ftn" selects the FidoNet export flag, any other text the QWK one.
std::vector<Msg> unexported_msgs(const Db& db, std::string_view area, std::string_view kind);
std::vector<Msg> search_all_msgs(const Db& db, std::string_view text, int64_t limit);
std::vector<Msg> search_area_msgs(const Db& db, std::string_view area, std::string_view text,
                                  int64_t limit);
// (live messages, highest live number)
std::pair<int64_t, int64_t> area_counts(const Db& db, std::string_view area);
int64_t count_new_msgs(const Db& db, std::string_view area, int64_t num);
int64_t last_num_before(const Db& db, std::string_view area, int64_t time);
void delete_msg(const Db& db, int64_t id);
void hold_msg(const Db& db, int64_t id);
void approve_msg(const Db& db, int64_t id);
void edit_msg(const Db& db, int64_t id, std::string_view subject, std::string_view body);
void mark_msg_read(const Db& db, int64_t id);
void mark_exported(const Db& db, int64_t id, std::string_view kind);
int64_t move_msg(const Db& db, int64_t id, std::string_view dest_area);
int64_t purge_area_msgs(const Db& db, std::string_view area, int64_t keep);

// ---------------------------------------------------------------------------
// Read pointers: last-read, new-scan and seen marks

struct ReadPointer {
  std::string area;
  int64_t user = 0;
  int64_t lastread = 0;
  bool on_scan = false;
};

int64_t get_lastread(const Db& db, int64_t user, std::string_view area);
void set_lastread(const Db& db, int64_t user, std::string_view area, int64_t num);
// Moves the pointer forward only, in one statement (a second node of the
// same user can never move it back); true when it moved.
bool advance_lastread(const Db& db, int64_t user, std::string_view area, int64_t num);
int64_t import_lastread(const Db& db, const std::vector<ReadPointer>& ptrs);
bool get_scan(const Db& db, int64_t user, std::string_view area, bool default_flag);
void set_scan(const Db& db, int64_t user, std::string_view area, bool flag);
std::optional<std::string> get_seen(const Db& db, int64_t user, std::string_view item);
void set_seen(const Db& db, int64_t user, std::string_view item, std::string_view stamp);
bool set_seen_if_changed(const Db& db, int64_t user, std::string_view item, std::string_view stamp);
int64_t count_seen(const Db& db, std::string_view item, std::string_view stamp);
int64_t clear_seen(const Db& db, std::string_view item);
void rename_seen(const Db& db, const std::vector<std::pair<std::string, std::string>>& moves);

// ---------------------------------------------------------------------------
// Files

struct FileRec {
  int64_t id = 0;
  std::string area;
  std::string name;
  int64_t size = 0;
  std::string description;
  std::string uploader;
  int64_t date = 0;
  int64_t downloads = 0;
  bool unvalidated = false;

  bool operator==(const FileRec&) const = default;
};

struct DupeFile {
  std::string area;
  std::string name;
  int64_t size = 0;
  bool operator==(const DupeFile&) const = default;
};

std::string debug_text(const FileRec& f);

std::optional<FileRec> file_by_id(const Db& db, int64_t id);
std::vector<FileRec> files_in_area(const Db& db, std::string_view area);
std::vector<FileRec> unvalidated_files(const Db& db);
std::vector<DupeFile> find_dupe_files(const Db& db, std::string_view name, int64_t size);
int64_t insert_file(const Db& db, const FileRec& f);
void update_file(const Db& db, const FileRec& f);
void delete_file(const Db& db, std::string_view area, std::string_view name);
void store_uploaded_file(const Db& db, const FileRec& f);
bool import_file(const Db& db, const FileRec& f);
void count_download(const Db& db, int64_t file_id);
void set_file_unvalidated(const Db& db, int64_t file_id, bool flag);

// ---------------------------------------------------------------------------
// Callers

struct RecentCall {
  std::string alias;
  std::string location;
  int64_t node = 0;
  std::string conn;
  int64_t time = 0;
  bool operator==(const RecentCall&) const = default;
};

struct CallRec {
  int64_t time = 0;
  int64_t logoff = 0;
  int64_t node = 0;
  std::string conn;
  std::string peer;
  bool operator==(const CallRec&) const = default;
};

int64_t record_call(const Db& db, const User& u, int64_t node, std::string_view conn,
                    std::string_view peer);
void end_call(const Db& db, int64_t call_id);
bool forget_call(const Db& db, int64_t call_id, int64_t node);
std::vector<RecentCall> recent_callers(const Db& db, int64_t limit);
std::vector<CallRec> user_call_history(const Db& db, int64_t user, int64_t limit);
std::string call_minutes_text(const CallRec& c);

// ---------------------------------------------------------------------------
// Activity log, key-value store, oneliners, automessage

struct LogEntry {
  int64_t time = 0;
  int64_t node = 0;  // 0: the system itself
  std::string text;
  bool operator==(const LogEntry&) const = default;
};

struct AutoMsg {
  std::string alias;
  std::string text;
  int64_t time = 0;
  bool operator==(const AutoMsg&) const = default;
};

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
